/*
 * Records each HTTP request and answers it with the first source that applies: a queued one-shot
 * reply, the route's handler, the default handler, or a 404. The server listens on its own thread,
 * and one mutex guards the recorded requests, the scripted answers and the callbacks shared with
 * the test's threads. One condition variable wakes both those waiting for requests and the
 * streamed transfers that stall until Stop. SilentServer stands apart: it works on raw sockets,
 * accepts connections and holds them open without reading.
 */
#include "fake_http.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zivarar::sim {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string NormPath(std::string p) {
  p = Lower(p);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// "a+b%41" becomes "a bA". A percent sign with fewer than two characters after it is copied as it
// stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Splits before decoding, so an encoded & or = stays inside its value. "a=1&&b=x+y&c" gives (a,
// 1), (b, "x y") and (c, ""); a value may itself contain =, since the first one splits the pair.
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // After a trailing & start equals the body's size; substr still allows that and gives an empty
  // part, which is skipped.
  while (start <= body.size() && !body.empty()) {
    size_t amp = body.find('&', start);
    std::string part = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos) {
        out.emplace_back(Unescape(part), "");
      } else {
        out.emplace_back(Unescape(part.substr(0, eq)), Unescape(part.substr(eq + 1)));
      }
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string RecordedRequest::Field(const std::string& key) const {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> RecordedRequest::Fields(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : form) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Lowers the name to match the keys, which the server's handler stores in lower case; of a
// repeated header the last value is kept.
std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.at = std::chrono::steady_clock::now();
    size_t qpos = req.target.find('?');
    r.query = qpos == std::string::npos ? "" : req.target.substr(qpos + 1);
    for (const auto& [k, v] : req.headers) r.headers[Lower(k)] = v;
    // A match at the start is enough, so a charset parameter after the type is accepted.
    if (Lower(req.get_header_value("Content-Type")).find("application/x-www-form-urlencoded") == 0) {
      r.form = ParseForm(req.body);
    }
    Handler h;
    Reply reply;
    bool have_queued = false;
    std::function<void(const RecordedRequest&)> notify;
    std::vector<std::function<void(const RecordedRequest&, const Reply&)>> answered;
    std::chrono::milliseconds extra{0};
    {
      // Everything the answer needs is copied under the lock and called after its release.
      // Handlers and listeners can therefore call Requests, Route or Queue on this server; with
      // the mutex held they would deadlock.
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(r);
      std::string key = Key(r.method, r.path);
      auto q = queued_.find(key);
      if (q != queued_.end() && !q->second.empty()) {
        reply = q->second.front();
        // Taken out under the same lock, so two requests at once cannot get the same one-shot
        // reply.
        q->second.erase(q->second.begin());
        have_queued = true;
      } else {
        auto it = routes_.find(key);
        if (it != routes_.end()) h = it->second;
        else h = default_;
      }
      notify = on_request_;
      answered = on_answer_;
      extra = extra_delay_;
    }
    // Waiters wake as soon as the request is recorded, before its answer is made or its delay has
    // passed.
    cv_.notify_all();
    if (notify) notify(r);
    if (!have_queued) {
      if (h) {
        reply = h(r);
      } else {
        reply = Reply{404, "{\"code\":404,\"message\":\"not found\"}"};
      }
    }
    // The delays add up: a reply of 200 ms with 300 ms extra waits 500 ms. The extra was read when
    // the request was recorded, so a later SetExtraDelay leaves this request alone.
    reply.delay_ms += static_cast<int>(extra.count());
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    for (const auto& fn : answered) fn(r, reply);
    if (reply.drop) {
      // Answer with a body shorter than announced: the client sees a broken reply.
      res.status = 200;
      res.set_header("Content-Length", "1000");
      res.set_content("{", "application/json");
      return;
    }
    res.status = reply.status;
    if (reply.stream) {
      auto body = reply.stream;
      // The default cut_at is the largest size_t, so the minimum is the whole body. With 1000
      // bytes and cut_at 500, 1000 are announced and the provider gives up at offset 500.
      const size_t cut = std::min(reply.cut_at, body->size());
      const bool stall = reply.stall;
      res.set_content_provider(
          body->size(), reply.content_type,
          [this, body, cut, stall](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= cut) {
              if (!stall) return false;  // cut short: the connection closes
              std::unique_lock<std::mutex> lk(mu_);
              cv_.wait(lk, [this] { return stopping_; });
              return false;
            }
            const size_t n = std::min({length, cut - offset, static_cast<size_t>(64 * 1024)});
            return sink.write(body->data() + offset, n);
          });
      return;
    }
    res.set_content(reply.body, reply.content_type.c_str());
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->set_keep_alive_max_count(100);
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

// Binds before the thread starts, so port() and url() are valid on return. If binding fails, the
// result is not positive and no thread runs.
int FakeHttpServer::Start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return port_;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the listener runs would be lost and leave it accepting
  // for ever; return only once it runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

// Stalled transfers are released first: each holds a server thread, and the join would wait for it
// for ever. The flag is set under the mutex so that a transfer about to wait cannot miss it. A
// second call finds no thread to join and does nothing more.
void FakeHttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The path is normalised but the method is not: "GET" and "get" make different keys.
std::string FakeHttpServer::Key(const std::string& method, const std::string& path) {
  return method + " " + NormPath(path);
}

void FakeHttpServer::Route(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_[Key(method, path)] = std::move(h);
}

void FakeHttpServer::SetDefault(Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  default_ = std::move(h);
}

void FakeHttpServer::Queue(const std::string& method, const std::string& path, Reply r) {
  std::lock_guard<std::mutex> lk(mu_);
  queued_[Key(method, path)].push_back(std::move(r));
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

// Matches the whole path under any method; a longer path below it does not count.
std::vector<RecordedRequest> FakeHttpServer::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (NormPath(r.path) == NormPath(path)) out.push_back(r);
  }
  return out;
}

size_t FakeHttpServer::CountTo(const std::string& path) const { return RequestsTo(path).size(); }

void FakeHttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.clear();
}

// pred is tried at once, so requests already recorded can satisfy it; call ClearRequests first to
// wait for new ones. It runs with the mutex held and must not call this server's locking methods.
bool FakeHttpServer::WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(requests_); });
}

bool FakeHttpServer::WaitForCount(const std::string& path, size_t n,
                                  std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<RecordedRequest>& rs) {
        return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), [&](const RecordedRequest& r) {
                 return NormPath(r.path) == NormPath(path);
               })) >= n;
      },
      timeout);
}

// Replaces the earlier callback, whereas OnAnswer adds to a list.
void FakeHttpServer::OnRequest(std::function<void(const RecordedRequest&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_request_ = std::move(fn);
}

void FakeHttpServer::OnAnswer(std::function<void(const RecordedRequest&, const Reply&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_answer_.push_back(std::move(fn));
}

void FakeHttpServer::SetExtraDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  extra_delay_ = d;
}

std::chrono::milliseconds FakeHttpServer::ExtraDelay() const {
  std::lock_guard<std::mutex> lk(mu_);
  return extra_delay_;
}

bool FakeHttpServer::Running() const { return server_->is_running(); }

// Binds with port 0 and reads back the port the system chose. If a step fails, port() stays 0 and
// no thread starts; the destructor closes whatever was opened.
SilentServer::SilentServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      // Checked before accepting, so shutdown does not wait for pending connections.
      if (p[1].revents != 0) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lk(mu_);
      // Kept open on purpose: closing it would show the client an end of stream and not a hang.
      conns_.push_back(fd);
    }
  });
}

// The byte in the pipe ends the endless poll. Joining comes before closing, so the thread cannot
// use a closed descriptor, and conns_ can then be read without the lock.
SilentServer::~SilentServer() {
  if (thread_.joinable()) {
    char x = 1;
    (void)!::write(wake_[1], &x, 1);
    thread_.join();
  }
  for (int fd : conns_) ::close(fd);
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

size_t SilentServer::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conns_.size();
}

}  // namespace zivarar::sim
