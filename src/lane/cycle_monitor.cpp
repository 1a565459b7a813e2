/*
 * Runs one watching task per Start and tells the tasks apart by a generation number. Start and
 * Stop change the state under mu_ and wake cv_; Watch decides, holding mu_ except while it waits.
 * A stop is therefore a request: running_ stays true until the task picks up the reason. The loop1
 * callback runs with mu_ held, so it must not call Start, Stop or NotifyInput.
 */
#include "lane/cycle_monitor.h"

#include "net/utils.h"
#include "base/task.h"
#include "lane/barrier.h"
#include "lane/lane.h"
#include "base/control_log.h"

namespace zivarar::control {

CycleMonitor::CycleMonitor(int64_t timeout_s, std::function<bool()> loop1,
                           std::function<void(int64_t)> onTimeout)
    : timeout_(timeout_s), loop1_(std::move(loop1)), onTimeout_(std::move(onTimeout)) {}

CycleMonitor::~CycleMonitor() {
  // Only tests destroy a monitor: end the watching task before the members go.
  std::unique_lock<std::mutex> lk(mu_);
  ++generation_;
  running_ = false;
  cv_.notify_all();
  cv_.wait(lk, [this] { return tasks_ == 0; });
}

void CycleMonitor::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (running_.load()) {
    // The watching monitor ends here; its task sees the new generation and leaves.
    Log().Infof("cycle monitor stopped because %s", reason_.value_or("regenerate"));
  }
  reason_.reset();
  const uint64_t generation = ++generation_;
  running_ = true;
  const int64_t t = timeout_.load();
  // Counted before the task exists, so the destructor also waits for one that has not begun to
  // run.
  ++tasks_;
  cv_.notify_all();
  Spawn([this, generation, t] { Watch(generation, t); });
}

void CycleMonitor::Stop(const std::string& reason) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!running_.load()) {
    Log().Warn("try to stop monitor, but there is no cycle monitor running");
    return;
  }
  Log().Infof("stopping cycle monitor with: %s", reason);
  if (!reason_) reason_ = reason;
  cv_.notify_all();
}

// The caller must have updated loop 1 first. Passing through the mutex keeps the wake-up from
// falling between Watch's test of loop1_ and its wait.
void CycleMonitor::NotifyInput() {
  { std::lock_guard<std::mutex> lk(mu_); }  // the monitor is either waiting or about to look
  cv_.notify_all();
}

void CycleMonitor::Watch(uint64_t generation, int64_t timeout_s) {
  std::unique_lock<std::mutex> lk(mu_);
  Log().Info("generate cycle monitor");
  CycleWatch w{std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s)};
  for (;;) {
    if (generation_ != generation) break;  // replaced by a new Start, which logged the end
    if (!reason_ && !loop1_()) reason_ = "loop 1 no vehicle";
    const auto step = w.Next(reason_.has_value(), std::chrono::steady_clock::now());
    if (step == CycleWatch::Step::kStop) {
      Log().Infof("cycle monitor stopped because %s", *reason_);
      reason_.reset();
      running_ = false;
      break;
    }
    if (step == CycleWatch::Step::kTimeout) {
      // A copy, so the alert does not touch the monitor, whose destructor does not wait for it.
      // The next look finds alerted set and waits without a time limit.
      auto fn = onTimeout_;
      Spawn([fn, timeout_s] { fn(timeout_s); });
      continue;
    }
    if (w.alerted) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, w.deadline);
    }
  }
  // Notified under mu_, so the destructor cannot resume and destroy cv_ before the call is over.
  --tasks_;
  cv_.notify_all();
}

void CycleMonitorAlert(Lane& c, int64_t timeout_s) {
  Log().Warnf("maximum cycle count monitor %ds reached. ", timeout_s);
  const std::string type = "emergency_cyclemonitor";
  Error err = AskTransactionHelp(c, type);
  Log().Infof("Help sent. ask type: %s status: %s", type, err ? "failed" : "success");
}

std::unique_ptr<CycleMonitor> NewCycleMonitor(Lane& c, int64_t timeout_s) {
  Lane* cp = &c;
  return std::make_unique<CycleMonitor>(
      timeout_s, [cp] { return cp->loop1Occupied(); }, [cp](int64_t t) { CycleMonitorAlert(*cp, t); });
}

}  // namespace zivarar::control
