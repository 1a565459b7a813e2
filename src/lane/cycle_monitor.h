// The vehicle cycle watchdog: started when a vehicle's cycle begins at loop 1, stopped
// when the transaction completes, the lane is reset or loop 1 becomes free; if still
// watching after the time-out it raises one help request and watches on.
//
// The monitor sleeps until something it watches changes: a stop reason, a new Start,
// a change of loop 1 (the GPIO handler tells it through NotifyInput) or its time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zivarar::control {

struct Lane;

// One look of the monitor, decided from what it sees at now.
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

  // Begins watching a new cycle. A monitor still watching is ended in the same step
  // (with the reason it was given, else "regenerate"), so exactly one watches after.
  void Start();
  // Asks the watching monitor to stop with reason; a reason already given wins.
  void Stop(const std::string& reason);
  bool IsRunning() const { return running_.load(); }
  void SetTimeout(int64_t seconds) { timeout_.store(seconds); }
  int64_t timeout() const { return timeout_.load(); }
  // Loop 1 may have changed: the monitor looks again. Returns at once.
  void NotifyInput();

 private:
  void Watch(uint64_t generation, int64_t timeout_s);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;             // of the watching monitor; a new Start replaces it
  std::optional<std::string> reason_;   // stop reason given to the watching monitor
  std::atomic<bool> running_{false};
  std::atomic<int64_t> timeout_;
  std::function<bool()> loop1_;
  std::function<void(int64_t)> onTimeout_;
  int tasks_ = 0;  // monitor tasks alive (the destructor waits for them)
};

// The process's monitor: loop 1 of the lane, the alert through the cloud.
std::unique_ptr<CycleMonitor> NewCycleMonitor(Lane& c, int64_t timeout_s);
// The time-out alert: log, read the transaction, send "emergency_cyclemonitor".
void CycleMonitorAlert(Lane& c, int64_t timeout_s);

}  // namespace zivarar::control
