// The command server's HTTP side: libmicrohttpd, event-driven (a small pool of epoll
// threads), on a socket bound here, so a bad or busy address is reported before anything
// serves. libmicrohttpd caps the connections (in all and per client address) and closes
// idle ones. A whole request for ping or /metrics is answered on the poller; any other
// runs as a task while its connection is suspended, and the answer goes out once the
// task resumes it. A watchdog thread of ours closes a connection that has not delivered
// a whole request within the request deadline (its idle timer restarts with every byte,
// so a client trickling a header line now and then would otherwise hold its connection
// for ever), and writes the HTTP layer's warnings at most once per interval with a count.
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "net/command_server.h"
#include "net/utils.h"
#include "base/task.h"

namespace zivarar::api {

namespace {

// One request while MHD hands over its body.
struct Pending {
  std::string rawTarget;  // the request target as sent, before percent-decoding
  bool started = false;   // the headers have been looked at
  CommandRequest req;
  bool tooLarge = false;
  size_t dropped = 0;  // bytes of an oversized body read and thrown away
  // Set by the command's task before it resumes the connection; the reply is read on
  // the poller after that.
  std::atomic<bool> answered{false};
  CommandReply reply;
};

// An oversized body of unknown length is drained up to this much; beyond it the
// connection is closed without an answer.
constexpr size_t kMaxDropped = 1024 * 1024;

const char* Header(MHD_Connection* conn, const char* name) {
  const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
  return v != nullptr ? v : "";
}

MHD_Result Send(MHD_Connection* conn, const CommandReply& reply) {
  MHD_Response* r =
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                          reply.contentType.empty() ? "application/json" : reply.contentType.c_str());
  if (!reply.allow.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, reply.allow.c_str());
  MHD_Result q = MHD_queue_response(conn, static_cast<unsigned>(reply.status), r);
  MHD_destroy_response(r);
  return q;
}

CommandReply TooLarge(size_t cap) {
  return CommandReply{413, R"({"status":false,"message":"request body larger than )" + std::to_string(cap) +
                               R"( bytes"})",
                      "", "", ""};
}

using Clock = std::chrono::steady_clock;

// An address as text ("?" when it cannot be told).
std::string AddressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (sa != nullptr && sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa != nullptr && sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

// The sender's address of a connection.
std::string PeerAddress(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return AddressText(info != nullptr ? info->client_addr : nullptr);
}

// One open connection as the request deadline sees it (its socket context).
struct Tracked {
  MHD_socket fd = MHD_INVALID_SOCKET;
  Clock::time_point deadline;
  bool armed = true;     // a request is on its way in
  bool expired = false;  // the deadline passed and the socket was shut down
};

// Repeated warnings: each kind is written at once when none was written within the
// interval, otherwise counted and written (with the count) when the interval is over.
class WarnThrottle {
 public:
  explicit WarnThrottle(Clock::duration interval) : interval_(interval) {}

  // Notes n occurrences of key; returns how many to write now (0: counted for later).
  int Note(const std::string& key, Clock::time_point now, int n = 1) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      Forget(now);
      it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    if (!e.written || now - e.last >= interval_) {
      const int count = e.pending + n;
      e = Entry{now, 0, true};
      return count;
    }
    e.pending += n;
    return 0;
  }

  // The counted occurrences whose interval is over (all of them when drain).
  std::vector<std::pair<std::string, int>> Due(Clock::time_point now, bool drain = false) {
    std::vector<std::pair<std::string, int>> due;
    for (auto& [key, e] : entries_) {
      if (e.pending > 0 && (drain || now - e.last >= interval_)) {
        due.emplace_back(key, e.pending);
        e = Entry{now, 0, true};
      }
    }
    return due;
  }

  // When the next counted occurrences fall due.
  Clock::time_point NextDue(Clock::time_point otherwise) const {
    for (const auto& [key, e] : entries_) {
      if (e.pending > 0) otherwise = std::min(otherwise, e.last + interval_);
    }
    return otherwise;
  }

 private:
  struct Entry {
    Clock::time_point last;
    int pending = 0;
    bool written = false;
  };
  // Keeps the table small: kinds with nothing counted and no line within the interval
  // go once it has grown.
  void Forget(Clock::time_point now) {
    if (entries_.size() < 64) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.pending == 0 && now - it->second.last >= interval_ ? entries_.erase(it) : std::next(it);
    }
  }

  Clock::duration interval_;
  std::map<std::string, Entry> entries_;
};

std::string Duration(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

constexpr const char* kLimitKey = "connection limit";
constexpr const char* kBusyKey = "commands at the cap";
constexpr const char* kDeadlineKey = "request deadline";

struct Daemon {
  Daemon(const ApiServer* s, const ServerLimits& l) : server(s), limits(l), warnings(l.warnInterval) {}

  const ApiServer* server;
  const ServerLimits limits;

  std::mutex mu;  // everything below
  std::condition_variable cv;
  std::unordered_set<Tracked*> conns;
  WarnThrottle warnings;
  Clock::time_point wake = Clock::time_point::max();  // the watchdog's next look
  bool stopping = false;
  std::atomic<bool> closing{false};  // the server stops: no new connection is taken
  std::thread watchdog;
  TaskGroup commands;  // the commands running, each on a task of its own

  std::string Line(const std::string& key, int count) const {
    const std::string n = std::to_string(count);
    if (key == kLimitKey) {
      return "http: connection limit reached (" + std::to_string(limits.maxConnectionsPerAddress) +
             " per address, " + std::to_string(limits.maxConnections) + " in all): " + n +
             (count == 1 ? " connection" : " connections") + " refused since the last such line";
    }
    if (key == kBusyKey) {
      return "http: " + std::to_string(limits.maxCommandsInFlight) + " commands running at once: " + n +
             (count == 1 ? " command" : " commands") + " answered 503 since the last such line";
    }
    if (key == kDeadlineKey) {
      return "http: request deadline: " + n + (count == 1 ? " connection" : " connections") +
             " closed without a whole request within " + Duration(limits.requestDeadline) +
             " since the last such line";
    }
    return "http: " + key + (count == 1 ? "" : " (" + n + " times since the last such line)");
  }

  // Restarts the deadline of t (mu held).
  void ArmLocked(Tracked* t, Clock::time_point now) {
    t->armed = true;
    t->deadline = now + limits.requestDeadline;
    if (t->deadline < wake) {
      wake = t->deadline;
      cv.notify_all();
    }
  }

  void Arm(Tracked* t) {
    std::lock_guard<std::mutex> lk(mu);
    ArmLocked(t, Clock::now());
  }
  void Disarm(Tracked* t) {
    std::lock_guard<std::mutex> lk(mu);
    t->armed = false;
  }

  // Notes one warning of the HTTP layer and writes it when it is due.
  void Warn(const std::string& key) {
    int count = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      const auto now = Clock::now();
      count = warnings.Note(key, now);
      if (count == 0) {
        const auto due = warnings.NextDue(wake);
        if (due < wake) {
          wake = due;
          cv.notify_all();
        }
      }
    }
    if (count > 0) ServerLog().Warn(Line(key, count));
  }

  // Shuts down the connections past their deadline and writes the counted warnings
  // that are due, until Stop.
  void Watch() {
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping) {
      const auto now = Clock::now();
      auto next = now + std::chrono::hours(1);
      int closed = 0;
      for (Tracked* t : conns) {
        if (!t->armed || t->expired) continue;
        if (t->deadline <= now) {
          // The connection's thread sees the end of the stream and closes it; the fd
          // stays open until the close notice has taken t out of conns under mu.
          ::shutdown(t->fd, SHUT_RDWR);
          t->expired = true;
          ++closed;
        } else {
          next = std::min(next, t->deadline);
        }
      }
      std::vector<std::string> lines;
      if (closed > 0) {
        if (int count = warnings.Note(kDeadlineKey, now, closed)) lines.push_back(Line(kDeadlineKey, count));
      }
      for (const auto& [key, count] : warnings.Due(now)) lines.push_back(Line(key, count));
      wake = warnings.NextDue(next);
      if (!lines.empty()) {
        lk.unlock();
        for (const auto& l : lines) ServerLog().Warn(l);
        lk.lock();
        continue;
      }
      cv.wait_until(lk, wake);
    }
    std::vector<std::string> lines;
    for (const auto& [key, count] : warnings.Due(Clock::now(), /*drain=*/true)) lines.push_back(Line(key, count));
    lk.unlock();
    for (const auto& l : lines) ServerLog().Warn(l);
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stopping = true;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
  }
};

// Whether a header field holds a control byte (a tab in a value is allowed).
struct FieldCheck {
  bool bad = false;
};
MHD_Result CheckField(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize) {
  auto* c = static_cast<FieldCheck*>(cls);
  auto control = [](const char* p, size_t n, bool tabOk) {
    for (size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(p[i]);
      if ((b < 0x20 && !(tabOk && b == '\t')) || b == 0x7f) return true;
    }
    return false;
  };
  if (control(key, keySize, false) || (value != nullptr && control(value, valueSize, true))) c->bad = true;
  return MHD_YES;
}

// What RFC 9112 says a server must refuse, looked at once the headers are in: a
// request with both Content-Length and Transfer-Encoding (read either way, a request
// smuggled behind it would be answered), a control byte in the target (raw or
// percent-encoded: "/ping%00x" must not be routed as "/ping") or in a header field, and
// an HTTP/1.1 request without Host. Empty when the request may go on.
std::string Refusal(MHD_Connection* conn, const std::string& rawTarget, const char* version) {
  auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
  for (size_t i = 0; i < rawTarget.size(); ++i) {
    const auto b = static_cast<unsigned char>(rawTarget[i]);
    if (b < 0x21 || b == 0x7f) return "a control byte in the request target";
    if (b == '%' && i + 2 < rawTarget.size() && hex(rawTarget[i + 1]) && hex(rawTarget[i + 2])) {
      const int v = std::stoi(rawTarget.substr(i + 1, 2), nullptr, 16);
      if (v < 0x20 || v == 0x7f) return "a control byte in the request target";
    }
  }
  FieldCheck fields;
  MHD_get_connection_values_n(conn, MHD_HEADER_KIND, &CheckField, &fields);
  if (fields.bad) return "a control byte in a header field";
  if (MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) != nullptr &&
      MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) {
    return "both Content-Length and Transfer-Encoding";
  }
  if (version != nullptr && std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0 &&
      MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST) == nullptr) {
    return "an HTTP/1.1 request without Host";
  }
  return "";
}

// 400, and the connection closed after it: what follows on it is not read as a request.
MHD_Result SendBadRequest(MHD_Connection* conn, const std::string& why) {
  const std::string body = R"({"status":false,"message":"bad request: )" + why + R"("})";
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result q = MHD_queue_response(conn, MHD_HTTP_BAD_REQUEST, r);
  MHD_destroy_response(r);
  return q;
}

// command_allow: a connection from elsewhere is closed before a byte is read.
MHD_Result OnAccept(void* cls, const sockaddr* addr, socklen_t) {
  auto* d = static_cast<Daemon*>(cls);
  if (d->closing.load(std::memory_order_acquire)) return MHD_NO;
  const AddressAllowList& allowed = d->server->allowedSources();
  if (allowed.empty() || allowed.Allows(addr)) return MHD_YES;
  d->Warn("connection refused from " + AddressText(addr) + ": not in command_allow");
  return MHD_NO;
}

// Each request's record, made as its request line comes in (with the target as sent).
void* OnUri(void*, const char* uri, MHD_Connection*) {
  auto* p = new Pending;
  p->rawTarget = uri != nullptr ? uri : "";
  return p;
}

Tracked* TrackedOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Tracked*>(info->socket_context) : nullptr;
}

MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char* version,
                     const char* data, size_t* size, void** state) {
  auto* d = static_cast<Daemon*>(cls);
  auto* p = static_cast<Pending*>(*state);
  Tracked* t = TrackedOf(conn);
  if (p == nullptr) *state = p = new Pending;  // (the URI callback makes it)
  if (!p->started) {
    p->started = true;
    if (const std::string why = Refusal(conn, p->rawTarget, version); !why.empty()) {
      if (t != nullptr) d->Disarm(t);
      d->Warn("request refused (" + why + ") from " + PeerAddress(conn));
      return SendBadRequest(conn, why);
    }
    // Headers are in: refuse a declared body beyond the cap before reading it.
    const char* length = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr) {
      unsigned long long n = 0;
      auto r = std::from_chars(length, length + std::strlen(length), n);
      if (r.ec == std::errc() && n > d->limits.maxBody) {
        if (t != nullptr) d->Disarm(t);
        return Send(conn, TooLarge(d->limits.maxBody));
      }
    }
    p->req.method = method;
    p->req.path = url;
    p->req.contentType = Header(conn, MHD_HTTP_HEADER_CONTENT_TYPE);
    p->req.authorization = Header(conn, MHD_HTTP_HEADER_AUTHORIZATION);
    p->req.peer = PeerAddress(conn);
    return MHD_YES;
  }
  if (*size != 0) {
    if (!p->tooLarge && p->req.body.size() + *size > d->limits.maxBody) {
      // A body beyond the cap without a declared length: MHD answers only once the body
      // is in, so the rest is read and dropped (within a bound) before the 413.
      p->tooLarge = true;
      p->req.body.clear();
      p->req.body.shrink_to_fit();
    }
    if (p->tooLarge) {
      p->dropped += *size;
      *size = 0;
      return p->dropped > kMaxDropped ? MHD_NO : MHD_YES;
    }
    p->req.body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  // The command's task has resumed the connection: its answer goes out.
  if (p->answered.load(std::memory_order_acquire)) return Send(conn, p->reply);
  // The whole request is in: the deadline stops while it is handled (a command may
  // take long) and starts again once the answer has gone.
  if (t != nullptr) d->Disarm(t);
  if (p->tooLarge) return Send(conn, TooLarge(d->limits.maxBody));
  if (ApiServer::AnsweredAtOnce(p->req)) {
    CommandReply reply = d->server->Handle(p->req);
    if (!reply.warning.empty()) d->Warn(reply.warning + " from " + p->req.peer);
    return Send(conn, reply);
  }
  if (d->commands.Count() >= d->limits.maxCommandsInFlight) {
    d->Warn(kBusyKey);
    return Send(conn, CommandReply{503, R"({"status":false,"message":"busy"})", "", "", ""});
  }
  // Any other command runs beside the poller; the connection waits, costing no thread.
  MHD_suspend_connection(conn);
  d->commands.Start("command", [d, conn, p] {
    p->reply = d->server->Handle(p->req);
    if (!p->reply.warning.empty()) d->Warn(p->reply.warning + " from " + p->req.peer);
    p->answered.store(true, std::memory_order_release);
    MHD_resume_connection(conn);
  });
  return MHD_YES;
}

void OnCompleted(void* cls, MHD_Connection* conn, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*state);
  *state = nullptr;
  // A kept-alive connection has the same time for its next request.
  if (Tracked* t = TrackedOf(conn)) static_cast<Daemon*>(cls)->Arm(t);
}

void OnConnection(void* cls, MHD_Connection* conn, void** socketContext, MHD_ConnectionNotificationCode code) {
  auto* d = static_cast<Daemon*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    auto* t = new Tracked;
    t->fd = info->connect_fd;
    bool over = false;
    {
      std::lock_guard<std::mutex> lk(d->mu);
      // The cap in all is ours: libmicrohttpd splits its own among the poll threads.
      over = d->conns.size() >= d->limits.maxConnections;
      d->conns.insert(t);
      if (over) {
        ::shutdown(t->fd, SHUT_RDWR);  // closed before a byte is read
        t->expired = true;
      } else {
        d->ArmLocked(t, Clock::now());
      }
    }
    *socketContext = t;
    if (over) d->Warn(kLimitKey);
    return;
  }
  // Closed: called before libmicrohttpd closes the socket.
  auto* t = static_cast<Tracked*>(*socketContext);
  if (t == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(d->mu);
    d->conns.erase(t);
  }
  delete t;
  *socketContext = nullptr;
}

void OnMhdLog(void* cls, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string line = buf;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Refusals at either cap read "Server reached connection limit. Closing inbound connection."
  const bool limit = line.find("connection limit") != std::string::npos;
  static_cast<Daemon*>(cls)->Warn(limit ? std::string(kLimitKey) : line);
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("listen address \"" + address + "\": missing port");
  ListenAddress a;
  a.host = address.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  const std::string port = address.substr(colon + 1);
  auto r = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || a.port < 0 || a.port > 65535) {
    return Error("listen address \"" + address + "\": invalid port");
  }
  return a;
}

ApiServer::~ApiServer() { Shutdown(); }

Error ApiServer::Start(const std::string& address) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (daemon_ != nullptr) return Error("command server already serving");
  }
  auto parsed = ParseListenAddress(address);
  if (!parsed.ok()) return parsed.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(parsed->port);
  int rc = ::getaddrinfo(parsed->host.empty() ? nullptr : parsed->host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error("listen " + address + ": " + ::gai_strerror(rc));
  // ":port" serves every interface: prefer the IPv6 wildcard that also takes IPv4.
  std::string why = "no usable address";
  int fd = -1;
  for (int pass = 0; pass < 2 && fd < 0; ++pass) {
    for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
      if (parsed->host.empty() && (pass == 0) != (ai->ai_family == AF_INET6)) continue;
      if (!parsed->host.empty() && pass == 1) break;
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        why = std::strerror(errno);
        continue;
      }
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6) {
        int v6only = parsed->host.empty() ? 0 : 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
      }
      if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s, 128) != 0) {
        why = std::strerror(errno);
        ::close(s);
        continue;
      }
      fd = s;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Error("listen " + address + ": " + why);

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  auto* ctx = new Daemon(this, limits_);
  ctx->watchdog = std::thread([ctx] {
    SetThreadName("http-deadline");
    ctx->Watch();
  });
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_ITC,
      0, &OnAccept, ctx, &OnRequest, ctx, MHD_OPTION_EXTERNAL_LOGGER, &OnMhdLog, ctx, MHD_OPTION_LISTEN_SOCKET,
      fd, MHD_OPTION_THREAD_POOL_SIZE, std::max(limits_.pollThreads, 1u), MHD_OPTION_CONNECTION_LIMIT,
      limits_.maxConnections + 64 * std::max(limits_.pollThreads, 1u), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      limits_.maxConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits_.idleTimeout.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      limits_.connectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, ctx, MHD_OPTION_NOTIFY_CONNECTION,
      &OnConnection, ctx, MHD_OPTION_URI_LOG_CALLBACK, &OnUri, ctx, MHD_OPTION_END);
  if (d == nullptr) {
    ctx->Stop();
    delete ctx;
    ::close(fd);
    return Error("listen " + address + ": cannot start the HTTP server");
  }
  std::lock_guard<std::mutex> lk(mu_);
  daemon_ = d;
  context_ = ctx;
  stopped_ = false;
  return {};
}

Error ApiServer::Listen(const std::string& address) {
  if (Error err = Start(address)) return err;
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return stopped_; });
  return {};
}

void ApiServer::Shutdown() {
  MHD_Daemon* d = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    d = daemon_;
    ctx = context_;
    daemon_ = nullptr;
    context_ = nullptr;
    stopped_ = true;
  }
  cv_.notify_all();
  if (d == nullptr) return;
  // New connections are refused from here on (not by MHD_quiesce_daemon: with epoll and a
  // pool of poll threads it races with their own removal of the listening socket, and
  // libmicrohttpd 0.9.75 aborts the process when it loses). The commands running resume
  // their connections when they end; the daemon stops only after that, and closes the
  // listening socket.
  auto* daemon = static_cast<Daemon*>(ctx);
  daemon->closing.store(true, std::memory_order_release);
  while (!daemon->commands.WaitIdle(std::chrono::seconds(1))) {
  }
  MHD_stop_daemon(d);  // waits for its poll threads
  daemon->Stop();  // writes what the warnings counted
  delete daemon;
}

}  // namespace zivarar::api
