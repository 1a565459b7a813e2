// Minimal HTTP(S) client over libcurl: one request per call, server certificates
// verified against the system trust store, a whole-request time limit, safe to call
// from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zivarar::api {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The largest reply body taken; a longer reply is a failure of the request.
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Fields headers;
  std::string body;
  bool has_body = false;
  int64_t timeout_ms = 0;  // 0: no limit
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Transport failures come back as an error whose text names the method, the URL and
// the cause, for example: Post "http://127.0.0.1:1/api/v1/login": Couldn't connect to server
// A reply body longer than kMaxReplyBytes is not read further and fails the request:
// Post "...": reply body larger than 4194304 bytes
Result<HttpResponse> HttpDo(const HttpRequest& req);

// application/x-www-form-urlencoded: keys in ascending byte order (a repeated key keeps
// its values in the order given), space as "+", everything but A-Z a-z 0-9 - _ . ~
// percent-encoded.
std::string FormEncode(Fields fields);

// Bounds of a streamed download (0: none).
struct DownloadLimits {
  int64_t connect_ms = 10000;      // to reach the server
  int64_t stall_ms = 15000;        // without a single byte arriving
  int64_t total_ms = 15 * 60000;   // the whole transfer
  uint64_t max_bytes = 512ull << 20;  // a longer body fails the download
};

// GET url and hand the body to sink chunk by chunk, as it arrives (nothing is held in
// memory); sink returns false to stop the transfer. Fails, naming the URL, on a
// transport error, a status other than 2xx ("status 404"), a body shorter than its
// Content-Length, a stall or overrun of a bound, or a stop by sink. Returns the bytes
// received.
Result<uint64_t> HttpDownload(const std::string& url, const DownloadLimits& limits,
                              const std::function<bool(const char*, size_t)>& sink);
std::string QueryEscape(const std::string& s);

}  // namespace zivarar::api
