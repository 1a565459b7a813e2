/*
 * Sends HTTP(S) requests through libcurl along two paths: HttpDo gathers the reply in memory under
 * a size cap, and HttpDownload passes each chunk to a caller's sink. Each call makes and frees its
 * own curl handle, so calls share only the flag that guards curl's global setup. The curl
 * callbacks cannot return an error text, so they set a flag in the struct given as userdata and
 * end the transfer. After curl_easy_perform those flags are read before curl's own code, which
 * would only say that a write failed or a callback aborted.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace zivarar::api {

namespace {

// Both entry points go through this one flag, so curl_global_init runs once and before the first
// handle, even when two threads send their first request together.
std::once_flag g_curl_once;

struct Body {
  std::string text;
  bool tooLong = false;
};

size_t Collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* out = static_cast<Body*>(userdata);
  const size_t n = size * nmemb;
  // Tested before the append, so text never grows past the cap: a reply of exactly 4194304 bytes
  // passes, one more byte ends the transfer.
  if (out->text.size() + n > kMaxReplyBytes) {
    out->tooLong = true;
    return 0;  // curl ends the transfer with a write error
  }
  out->text.append(ptr, n);
  return n;
}

std::string MethodWord(const std::string& m) {
  if (m.empty()) return m;
  std::string w = m;
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

}  // namespace

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  std::string prefix = MethodWord(req.method) + " \"" + req.url + "\": ";
  if (h == nullptr) return Error(prefix + "cannot create HTTP handle");

  HttpResponse resp;
  Body body;
  // Zeroed so that an empty string after the transfer means curl wrote no detail; the generic text
  // for the code is used then.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  // curl_slist_append copies the string, so the temporary may go, but curl only borrows the
  // finished list: it must live until curl_easy_perform has returned.
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip.
  hdrs = curl_slist_append(hdrs, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_ms > 0 ? req.timeout_ms : 0));
  if (req.has_body || req.method == "POST" || req.method == "PUT") {
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes. Without it curl
    // would take the length with strlen and cut a body at its first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  }
  // Setting post fields turns the request into a POST, so a PUT, or a GET with a body, needs its
  // verb put back here.
  if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET" && !req.has_body) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);

  CURLcode rc = curl_easy_perform(h);
  // A status such as 404 is not an error on this path: the caller gets it in resp.status and must
  // check it.
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  if (body.tooLong) return Error(prefix + "reply body larger than " + std::to_string(kMaxReplyBytes) + " bytes");
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error(prefix + why);
  }
  resp.body = std::move(body.text);
  return resp;
}

namespace {

// State shared by HttpDownload and its two callbacks. They run inside curl_easy_perform on the
// calling thread, so plain fields are enough. lastByte starts at construction, so the stall bound
// also covers connecting and waiting for the first byte.
struct Stream {
  const std::function<bool(const char*, size_t)>* sink;
  uint64_t max = 0;
  uint64_t got = 0;
  long status = 0;
  bool tooLong = false;
  bool refused = false;  // a non-2xx status: its body is not handed on
  bool stopped = false;
  CURL* h = nullptr;
  int64_t stallMs = 0;
  bool stalled = false;
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
};

// Ends a transfer on which no byte arrived for the stall bound (curl's own low-speed
// check averages over several seconds).
int StreamProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Stream*>(userdata);
  if (s->stallMs > 0 && std::chrono::steady_clock::now() - s->lastByte > std::chrono::milliseconds(s->stallMs)) {
    s->stalled = true;
    return 1;
  }
  return 0;
}

size_t StreamChunk(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<Stream*>(userdata);
  const size_t n = size * nmemb;
  // The headers are complete by the first body byte, so the status is known here; 0 means it has
  // not been read yet.
  if (s->status == 0) curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &s->status);
  if (s->status < 200 || s->status > 299) {
    s->refused = true;
    return 0;
  }
  // got holds accepted bytes only. With max 100 and got 90, a chunk of 10 passes; one of 11 fails
  // and the sink never sees it.
  if (s->max > 0 && s->got + n > s->max) {
    s->tooLong = true;
    return 0;
  }
  if (!(*s->sink)(ptr, n)) {
    s->stopped = true;
    return 0;
  }
  s->got += n;
  // Taken after the sink returns, so time the sink spends on a chunk does not count as a stall.
  s->lastByte = std::chrono::steady_clock::now();
  return n;
}

}  // namespace

Result<uint64_t> HttpDownload(const std::string& url, const DownloadLimits& limits,
                              const std::function<bool(const char*, size_t)>& sink) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string prefix = "Get \"" + url + "\": ";
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error(prefix + "cannot create HTTP handle");
  Stream s;
  s.sink = &sink;
  s.max = limits.max_bytes;
  s.h = h;
  s.stallMs = limits.stall_ms;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, StreamChunk);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_ms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_ms));
  // Progress calls are off by default; without this StreamProgress would not run and the stall
  // bound would have no effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, StreamProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
  if (limits.max_bytes > 0) {
    // Lets curl fail early when the announced length is too large. StreamChunk's own count covers
    // a reply that announces none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // The second test is for an error reply with an empty body: StreamChunk is not called then, and
  // curl reports success for a plain 404.
  if (s.refused || (rc == CURLE_OK && (status < 200 || status > 299))) {
    return Error(prefix + "status " + std::to_string(status));
  }
  if (s.tooLong || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error(prefix + "body larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (s.stopped) return Error(prefix + "download stopped");
  if (s.stalled) return Error(prefix + "no data for " + std::to_string(limits.stall_ms) + " ms");
  if (rc != CURLE_OK) return Error(prefix + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  return s.got;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives "a+b%2F%C3%A9".
// The bytes are read as unsigned so that c >> 4 stays within 0 to 15.
std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string FormEncode(Fields fields) {
  // The sort must be stable to keep repeated keys in their given order: b=2, a=1, b=1 becomes
  // a=1&b=2&b=1.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace zivarar::api
