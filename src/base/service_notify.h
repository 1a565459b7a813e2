// The service manager's notification socket: "READY=1", "STATUS=..." and "WATCHDOG=1"
// datagrams to the Unix socket that NOTIFY_SOCKET names (systemd's notify protocol).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace zivarar {

class ServiceNotifier {
 public:
  // Nothing configured: Enabled() is false and Send does nothing.
  ServiceNotifier() = default;
  // socketPath: a file path, or "@name" for an abstract socket. watchdog: the service's
  // watchdog interval (0: none).
  ServiceNotifier(std::string socketPath, std::chrono::microseconds watchdog)
      : path_(std::move(socketPath)), watchdog_(watchdog) {}

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (the watchdog counts only when it
  // names this process) and removes them from the environment, so that the programs the
  // lane runs do not speak for it. Call once, before other threads start.
  static ServiceNotifier FromEnvironment();

  bool Enabled() const { return !path_.empty(); }
  std::chrono::microseconds WatchdogInterval() const { return watchdog_; }

  // Sends one datagram (lines "KEY=value"); never blocks: a full socket queue is an error.
  Error Send(const std::string& text) const;

 private:
  std::string path_;
  std::chrono::microseconds watchdog_{0};
};

}  // namespace zivarar
