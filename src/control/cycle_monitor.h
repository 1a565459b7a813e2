// The vehicle cycle watchdog: started when a vehicle's cycle begins at loop 1, stopped
// when the transaction completes, the lane is reset or loop 1 becomes free; if still
// watching after the time-out it raises one help request and watches on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bounded_queue.h"

namespace zivarar::control {

struct Controller;

// One pass of the monitor loop, decided from what it sees at now.
struct CycleWatch {
  enum class Step { kStop, kTimeout, kWait };
  std::chrono::steady_clock::time_point deadline;
  bool alerted = false;

  // reasonQueued: a stop reason is waiting (after loop 1 was tested).
  Step Next(bool reasonQueued, std::chrono::steady_clock::time_point now) {
    if (reasonQueued) return Step::kStop;
    if (!alerted && now >= deadline) {
      alerted = true;
      return Step::kTimeout;
    }
    return Step::kWait;
  }
};

class CycleMonitor {
 public:
  // loop1: is loop 1 occupied (detector or computer vision); onTimeout: the time-out
  // alert, run on a task of its own with the watched period's time-out in seconds.
  CycleMonitor(int64_t timeout_s, std::function<bool()> loop1, std::function<void(int64_t)> onTimeout);
  ~CycleMonitor();
  CycleMonitor(const CycleMonitor&) = delete;
  CycleMonitor& operator=(const CycleMonitor&) = delete;

  void Start();
  void Stop(const std::string& reason);
  bool IsRunning() const { return running_.load(); }
  void SetTimeout(int64_t seconds) { timeout_.store(seconds); }
  int64_t timeout() const { return timeout_.load(); }

  // The pause between two passes of the monitor loop.
  static constexpr auto kPass = std::chrono::microseconds(100);

 private:
  void Watch(int64_t timeout_s);

  std::atomic<bool> running_{false};
  BoundedQueue<std::string> stopSignal_{1};
  std::atomic<int64_t> timeout_;
  std::function<bool()> loop1_;
  std::function<void(int64_t)> onTimeout_;
  std::atomic<int> tasks_{0};  // monitor tasks alive (the destructor waits for them)
};

// The process's monitor: loop 1 from the GPIO handler, the alert through the cloud.
std::unique_ptr<CycleMonitor> NewCycleMonitor(Controller& c, int64_t timeout_s);
// The time-out alert: log, read the transaction, send "emergency_cyclemonitor".
void CycleMonitorAlert(Controller& c, int64_t timeout_s);

}  // namespace zivarar::control
