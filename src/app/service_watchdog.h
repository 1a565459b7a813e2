// Tells the service manager how the lane is: READY once it serves, a STATUS line that a
// technician reads in `systemctl status`, and WATCHDOG only while the input poller samples,
// so that a process whose poller is stuck (a blind lane) is restarted.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/service_notify.h"
#include "base/timefmt.h"

namespace zivarar::control {

// A poller that has not sampled for longer than this is taken as stuck (it samples every
// 100 ms).
inline constexpr std::chrono::seconds kPollerSilence{2};

struct LaneStatus {
  std::string gateId;
  std::string type;                        // "in" or "out"
  std::optional<TimePoint> lastVehicle;    // the last vehicle on loop 1
  bool cloudReachable = false;
  std::optional<std::chrono::steady_clock::duration> pollerAge;  // none: not sampled yet
  std::string ending;  // the run is about to end (a lost device): why and when
};

// The poller counts as alive when it has sampled within kPollerSilence.
bool PollerAlive(const LaneStatus& s);
// "lane G01 (in): serving; last vehicle 2026-12-16 10:32:05; cloud reachable"
std::string StatusText(const LaneStatus& s);

class ServiceWatchdog {
 public:
  ServiceWatchdog(ServiceNotifier notifier, std::function<LaneStatus()> status);
  ~ServiceWatchdog();
  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

  // Sends READY=1 with the first status and starts the loop that keeps the status and
  // the watchdog going. Without a notify socket it does nothing.
  void Ready();

  // How often the loop looks: three times per watchdog interval, at most every 5 s.
  static std::chrono::milliseconds Period(std::chrono::microseconds watchdog);

 private:
  void Run(std::stop_token st);

  ServiceNotifier notifier_;
  std::function<LaneStatus()> status_;
  std::jthread thread_;
};

}  // namespace zivarar::control
