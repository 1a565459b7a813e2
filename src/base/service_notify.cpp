/*
 * Turns the service manager's environment into a ServiceNotifier and sends its texts as single
 * datagrams. Send opens a fresh socket for each call, so no descriptor is kept between calls.
 */
#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace zivarar {

ServiceNotifier ServiceNotifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  // Copied before the unsetenv calls below, which may invalidate the pointer getenv returned.
  std::string path = socket != nullptr ? socket : "";
  long long interval = 0;
  if (usec != nullptr) {
    char* end = nullptr;
    interval = std::strtoll(usec, &end, 10);
    // The whole text must be a non-negative number: "30000000" gives 30 seconds, while "30s" gives
    // 0, no watchdog.
    if (end == usec || *end != '\0' || interval < 0) interval = 0;
  }
  if (pid != nullptr && std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid())) interval = 0;
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  return ServiceNotifier(std::move(path), std::chrono::microseconds(interval));
}

Error ServiceNotifier::Send(const std::string& text) const {
  if (!Enabled()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size test leaves room for the terminating zero already in addr; Enabled() has ruled out an
  // empty path, so path_[0] exists.
  if (path_.size() >= sizeof addr.sun_path || (path_[0] != '/' && path_[0] != '@')) {
    return Error("notify socket " + path_ + ": not a usable socket address");
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (path_[0] == '@') addr.sun_path[0] = '\0';  // abstract name, not a file
  // Every byte within the length belongs to an abstract name, so passing sizeof addr would address
  // a different socket.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error(std::string("notify socket: ") + std::strerror(errno));
  if (::sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    return Error("notify socket " + path_ + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace zivarar
