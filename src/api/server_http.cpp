// The command server's HTTP side: libmicrohttpd with one thread per connection on a
// socket bound here, so a bad or busy address is reported before anything serves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "api/server.h"
#include "api/utils.h"

namespace zivarar::api {

namespace {

// One request while MHD hands over its body.
struct Pending {
  // Filled in steps: method, path and headers on the first call, then the body piece by piece.
  CommandRequest req;
  bool tooLarge = false;
  size_t dropped = 0;  // bytes of an oversized body read and thrown away
};

// An oversized body of unknown length is drained up to this much; beyond it the
// connection is closed without an answer.
constexpr size_t kMaxDropped = 1024 * 1024;

// An absent header becomes an empty string, because the std::string fields it is assigned to
// cannot take a null pointer.
const char* Header(MHD_Connection* conn, const char* name) {
  const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
  return v != nullptr ? v : "";
}

// The body is copied into the response, so the reply may be a temporary. Queueing takes its own
// reference, which is why ours is dropped whether or not it succeeded. Returning MHD_NO makes the
// library close the connection.
MHD_Result Send(MHD_Connection* conn, const CommandReply& reply) {
  MHD_Response* r =
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  if (!reply.allow.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, reply.allow.c_str());
  MHD_Result q = MHD_queue_response(conn, static_cast<unsigned>(reply.status), r);
  MHD_destroy_response(r);
  return q;
}

CommandReply TooLarge(size_t cap) {
  return CommandReply{413, R"({"status":false,"message":"request body larger than )" + std::to_string(cap) +
                               R"( bytes"})",
                      ""};
}

// What the request callback needs, handed to it as an untyped pointer. It must outlive the daemon:
// Start creates it and Shutdown deletes it once the daemon has stopped.
struct Daemon {
  const ApiServer* server;
  size_t maxBody;
};

// The library calls this several times for one request: first with the headers and no state, then
// with each piece of the body, and last with a size of zero, when the answer is due. Setting the
// size to zero tells it that the piece was consumed. Connections have their own threads, so calls
// for different requests can overlap.
MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                     const char* data, size_t* size, void** state) {
  auto* d = static_cast<Daemon*>(cls);
  auto* p = static_cast<Pending*>(*state);
  if (p == nullptr) {
    // Headers are in: refuse a declared body beyond the cap before reading it.
    const char* length = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr) {
      unsigned long long n = 0;
      auto r = std::from_chars(length, length + std::strlen(length), n);
      // The refusal goes out before any state is allocated. A length that does not parse is left
      // to the running count of received bytes below.
      if (r.ec == std::errc() && n > d->maxBody) return Send(conn, TooLarge(d->maxBody));
    }
    p = new Pending;
    p->req.method = method;
    p->req.path = url;
    p->req.contentType = Header(conn, MHD_HTTP_HEADER_CONTENT_TYPE);
    p->req.authorization = Header(conn, MHD_HTTP_HEADER_AUTHORIZATION);
    *state = p;
    // Returning without a response makes the library go on to the body.
    return MHD_YES;
  }
  if (*size != 0) {
    // Checked before appending, so the stored body never exceeds the cap. With a cap of 100 and 90
    // bytes held, a piece of 20 is refused because 110 is over.
    if (!p->tooLarge && p->req.body.size() + *size > d->maxBody) {
      // A body beyond the cap without a declared length: MHD answers only once the body
      // is in, so the rest is read and dropped (within a bound) before the 413.
      p->tooLarge = true;
      p->req.body.clear();
      p->req.body.shrink_to_fit();
    }
    if (p->tooLarge) {
      // Counting starts with the piece that crossed the cap; what had been stored before is not
      // included.
      p->dropped += *size;
      *size = 0;
      return p->dropped > kMaxDropped ? MHD_NO : MHD_YES;
    }
    p->req.body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  if (p->tooLarge) return Send(conn, TooLarge(d->maxBody));
  return Send(conn, d->server->Handle(p->req));
}

// Frees the state however the request ended, answered or broken off. After an early refusal the
// pointer is null, and deleting that does nothing.
void OnCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*state);
  *state = nullptr;
}

void OnMhdLog(void*, const char* fmt, va_list ap) {
  char buf[512];
  // Messages longer than 511 characters are cut to fit.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string line = buf;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  ServerLog().Warn("http: ", line);
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& address) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080", and the brackets are then removed. ":8080" leaves the host empty.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("listen address \"" + address + "\": missing port");
  ListenAddress a;
  a.host = address.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  const std::string port = address.substr(colon + 1);
  auto r = std::from_chars(port.data(), port.data() + port.size(), a.port);
  // Comparing the end pointer rejects trailing characters such as "80x". Port 0 is accepted and
  // lets the system choose one.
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
  // With no host, AI_PASSIVE yields the wildcard addresses. AI_NUMERICSERV skips the service name
  // lookup, as the port is already a number.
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
      // Without a host the first pass tries only IPv6 addresses and the second only the others, so
      // a machine lacking IPv6 still gets an IPv4 socket. A named host needs one pass, in the
      // resolver's order.
      if (parsed->host.empty() && (pass == 0) != (ai->ai_family == AF_INET6)) continue;
      if (!parsed->host.empty() && pass == 1) break;
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        // Only the last failure is kept, and it is reported only if no address works.
        why = std::strerror(errno);
        continue;
      }
      // Address reuse lets a restarted server bind while old connections on the port are still in
      // TIME_WAIT.
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6) {
        // For a named host the socket stays IPv6 only, so "[::]:8080" does not take IPv4 as well.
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
  // Asks the socket for its port, because with port 0 the number is known only after binding.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  auto* ctx = new Daemon{this, limits_.maxBody};
  // The port argument is 0 because the daemon is given a socket that already listens. MHD_USE_ITC
  // is what lets Shutdown take that socket back in this threading mode. The options are variadic,
  // so each value must have exactly the type the library reads, hence the cast of the timeout.
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG |
          MHD_USE_ITC,
      0, nullptr, nullptr, &OnRequest, ctx, MHD_OPTION_EXTERNAL_LOGGER, &OnMhdLog, nullptr,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      limits_.maxConnections, MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits_.idleTimeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted,
      nullptr, MHD_OPTION_END);
  if (d == nullptr) {
    // No daemon took over the context or the socket, so both are released here.
    delete ctx;
    ::close(fd);
    return Error("listen " + address + ": cannot start the HTTP server");
  }
  std::lock_guard<std::mutex> lk(mu_);
  daemon_ = d;
  context_ = ctx;
  // Clears the mark of an earlier Shutdown, or Listen would return at once after a restart.
  stopped_ = false;
  return {};
}

// Blocks the caller until another thread calls Shutdown; a failed start returns immediately.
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
    // Taking the pointers out under the lock makes a repeated call, such as the destructor's, find
    // null and return early.
    daemon_ = nullptr;
    context_ = nullptr;
    stopped_ = true;
  }
  cv_.notify_all();
  if (d == nullptr) return;
  // Take the listening socket back first: it is ours to close.
  const MHD_socket fd = MHD_quiesce_daemon(d);
  MHD_stop_daemon(d);  // waits for the connection threads
  if (fd != MHD_INVALID_SOCKET) ::close(fd);
  // Deleted last, since connection threads read it until the daemon has stopped.
  delete static_cast<Daemon*>(ctx);
}

}  // namespace zivarar::api
