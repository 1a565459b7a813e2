// The wait alert while a cloud answer is awaited: every server time-out (serverTimeoutTime
// units of FlowTiming::waitWatchUnit) the driver is asked to call an operator (alert 911),
// until the watch is stopped. With no time-out configured the alert is shown once.
#pragma once

#include <atomic>
#include <thread>

namespace zivarar::control {

struct Lane;

class ResponseWatcher {
 public:
  // Starts watching at once.
  explicit ResponseWatcher(Lane& c);
  // Stops and waits for the watch (an alert being shown is finished first).
  ~ResponseWatcher() { Stop(); }
  ResponseWatcher(const ResponseWatcher&) = delete;
  ResponseWatcher& operator=(const ResponseWatcher&) = delete;

  void Stop();
  // Whether the alert was shown at least once.
  bool Shown() const { return shown_.load(); }

 private:
  std::atomic<bool> shown_{false};
  std::jthread thread_;
};

}  // namespace zivarar::control
