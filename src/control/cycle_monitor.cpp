/*
 * Watches one vehicle cycle on a detached task that polls loop 1 and a one-slot queue of stop
 * reasons. Start launches the task, Stop only queues a reason, and the task clears running_ itself
 * once it has taken one. Reaching the deadline raises the alert on a further task and does not end
 * the watch.
 */
#include "control/cycle_monitor.h"

#include <thread>

#include "api/utils.h"
#include "common/task.h"
#include "control/barrier.h"
#include "control/controller.h"
#include "control/log.h"
#include "gpio/gpio_handler.h"

namespace zivarar::control {

CycleMonitor::CycleMonitor(int64_t timeout_s, std::function<bool()> loop1,
                           std::function<void(int64_t)> onTimeout)
    : timeout_(timeout_s), loop1_(std::move(loop1)), onTimeout_(std::move(onTimeout)) {}

CycleMonitor::~CycleMonitor() {
  // Only tests destroy a monitor: end the watching task before the members go.
  if (running_.load()) stopSignal_.TryPush("reset");
  while (tasks_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CycleMonitor::Start() {
  while (running_.load()) {
    stopSignal_.Push("regenerate");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A reason left over from the previous watch would end the new one on its first pass.
  stopSignal_.Clear();
  running_.store(true);
  const int64_t t = timeout_.load();
  // Counted before the task exists, so the destructor cannot read zero while the task is still
  // starting.
  tasks_.fetch_add(1);
  Spawn([this, t] {
    Watch(t);
    tasks_.fetch_sub(1);
  });
}

void CycleMonitor::Stop(const std::string& reason) {
  if (!running_.load()) {
    Log().Warn("try to stop monitor, but there is no cycle monitor running");
    return;
  }
  Log().Infof("stopping cycle monitor with: %s", reason);
  stopSignal_.TryPush(reason);
}

void CycleMonitor::Watch(int64_t timeout_s) {
  Log().Info("generate cycle monitor");
  CycleWatch w{std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s)};
  std::optional<std::string> reason;
  for (;;) {
    if (!loop1_()) stopSignal_.TryPush("loop 1 no vehicle");
    auto step = w.Next(!stopSignal_.Empty(), std::chrono::steady_clock::now());
    if (step == CycleWatch::Step::kStop) {
      reason = stopSignal_.TryPop();
      if (reason) break;
      continue;
    }
    if (step == CycleWatch::Step::kTimeout) {
      // This alert task is not counted in tasks_, so it carries its own copy of the callback and
      // never touches the monitor.
      auto fn = onTimeout_;
      Spawn([fn, timeout_s] { fn(timeout_s); });
      continue;
    }
    std::this_thread::sleep_for(kPass);
  }
  Log().Infof("cycle monitor stopped because %s", *reason);
  running_.store(false);
}

void CycleMonitorAlert(Controller& c, int64_t timeout_s) {
  Log().Warnf("maximum cycle count monitor %ds reached. ", timeout_s);
  const std::string type = "emergency_cyclemonitor";
  Error err = AskTransactionHelp(c, type);
  Log().Infof("Help sent. ask type: %s status: %s", type, err ? "failed" : "success");
}

std::unique_ptr<CycleMonitor> NewCycleMonitor(Controller& c, int64_t timeout_s) {
  Controller* cp = &c;
  // Without a GPIO handler loop 1 reads as empty, which ends a watch on its first pass.
  return std::make_unique<CycleMonitor>(
      timeout_s, [cp] { return cp->gpioHandler && cp->gpioHandler->GetLoop1State(); },
      [cp](int64_t t) { CycleMonitorAlert(*cp, t); });
}

}  // namespace zivarar::control
