// A datagram socket standing in for the service manager's notify socket: a file path, or
// "@name" for an abstract socket (seen from any mount namespace).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace zivarar::testing {

class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const size_t n = std::min(path_.size(), sizeof a.sun_path - 1);
    std::memcpy(a.sun_path, path_.data(), n);
    if (!path_.empty() && path_[0] == '@') a.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  bool ok() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next datagram within timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // The next datagram within timeout that contains what (earlier ones are dropped).
  std::optional<std::string> ReceiveWith(const std::string& what, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto d = Receive(std::max(left, std::chrono::milliseconds(1)));
      if (d && d->find(what) != std::string::npos) return d;
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

}  // namespace zivarar::testing
