/*
 * Speaks HTTP/1.1 over a blocking TCP socket and turns the byte stream back into responses.
 * Request builds the text, Raw writes it and Read takes one answer off the stream; SendCommand and
 * WaitForCommandServer follow the same path on short-lived connections. The socket and the bytes
 * received but not yet consumed are shared between calls, and Close resets both together, so
 * leftovers of one connection are not parsed as an answer on the next.
 */
#include "command_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zivarar::sim {

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string CommandResponse::Header(const std::string& name) const {
  // Read stores the names through Lower too, which makes the lookup case-insensitive. An absent
  // header and an empty one both give "".
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

// The false turns exceptions off, so callers test is_discarded() instead of catching.
nlohmann::json CommandResponse::Json() const { return nlohmann::json::parse(body, nullptr, false); }

CommandConnection::CommandConnection(std::string addr, std::chrono::milliseconds timeout, std::string source)
    : addr_(std::move(addr)), timeout_(timeout), source_(std::move(source)) {}

CommandConnection::~CommandConnection() { Close(); }

void CommandConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffered_.clear();
}

bool CommandConnection::Connect() {
  Close();
  // ":8080" leaves the host empty and falls back to 127.0.0.1. inet_pton takes dotted IPv4 only,
  // so a name such as "localhost" fails here.
  const size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr_.substr(colon + 1))));
  const std::string host = addr_.substr(0, colon);
  if (::inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &a.sin_addr) != 1) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Binding has to come before connect; the port stays 0 so that the kernel picks a free one.
  if (!source_.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      Close();
      return false;
    }
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return false;
  }
  return true;
}

bool CommandConnection::Write(const std::string& text) {
  if (fd_ < 0 && !Connect()) return false;
  size_t off = 0;
  while (off < text.size()) {
    // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a peer that has
    // gone into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

CommandResponse CommandConnection::Read() {
  CommandResponse r;
  // One deadline covers head and body together, so a server that trickles bytes cannot stretch the
  // wait.
  const auto deadline = Clock::now() + timeout_;
  auto fill = [&]() -> bool {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        r.error = "timed out";
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left));
      if (pr < 0 && errno == EINTR) continue;
      // Back to the top, where the spent time is reported as "timed out".
      if (pr == 0) continue;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        r.error = n == 0 ? "connection closed" : std::strerror(errno);
        return false;
      }
      buffered_.append(buf, static_cast<size_t>(n));
      return true;
    }
  };
  if (fd_ < 0) {
    r.error = "not connected";
    return r;
  }
  size_t end;
  // The buffer is searched before receiving, because the previous read may already have brought in
  // this answer.
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      Close();
      return r;
    }
  }
  const std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  const size_t sp = status_line.find(' ');
  // For "HTTP/1.1 200 OK" sp is 8 and atoi stops after 200.
  r.status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      // A repeated header keeps its last value.
      r.headers[Lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = e + 2;
  }
  // Without the header atoll gets "" and gives 0, so the body stays empty.
  const size_t length = static_cast<size_t>(std::atoll(r.Header("content-length").c_str()));
  while (buffered_.size() < length) {
    if (!fill()) {
      // Status and headers are already filled here, so a cut-off body shows only in error.
      Close();
      return r;
    }
  }
  r.body = buffered_.substr(0, length);
  // Bytes past this body stay buffered as the start of the next answer.
  buffered_.erase(0, length);
  if (Lower(r.Header("connection")) == "close") Close();
  return r;
}

CommandResponse CommandConnection::Raw(const std::string& text) {
  if (!Write(text)) {
    CommandResponse r;
    r.error = "cannot send";
    Close();
    return r;
  }
  return Read();
}

CommandResponse CommandConnection::Request(const std::string& method, const std::string& path,
                                           const std::string& body, const std::string& contentType,
                                           const std::string& token) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr_ + "\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  // A POST with an empty body still announces "Content-Length: 0"; a GET without a body sends
  // neither header.
  if (!body.empty() || method == "POST") {
    if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  // Taken before Raw, which may open or close the socket itself.
  const bool reused = fd_ >= 0;
  CommandResponse r = Raw(req);
  // A timeout is not repeated, since the server may already have acted on the request; nor is a
  // close in mid-body, which leaves the status and headers set.
  if (reused && r.status == 0 && r.error == "connection closed" && r.headers.empty()) {
    // A kept-alive connection the server had closed while idle: once more on a fresh one.
    Close();
    r = Raw(req);
  }
  return r;
}

CommandResponse SendCommand(const std::string& addr, const std::string& method, const std::string& path,
                            const std::string& body, const std::string& token, std::chrono::milliseconds timeout) {
  CommandConnection conn(addr, timeout);
  if (!conn.Connect()) {
    CommandResponse r;
    r.error = "cannot connect to " + addr;
    return r;
  }
  return conn.Request(method, path, body, "application/json", token);
}

// The deadline is checked between probes only: one begun just before it still gets its own 2 s for
// the answer, and a timeout of 0 returns false without probing.
bool WaitForCommandServer(const std::string& addr, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (SendCommand(addr, "GET", "/api/v1/gate/ping", "", "", std::chrono::seconds(2)).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace zivarar::sim
