/*
 * Runs a thread that polls a steady-clock deadline and raises alert 911 when it passes. It ends on
 * a stop request, or at a due alert once the vehicle cycle has ended.
 */
#include "lane/response_watch.h"

#include <condition_variable>
#include <mutex>

#include "base/task.h"
#include "lane/lane.h"
#include "lane/cycle_task.h"
#include "peers/icons.h"

namespace zivarar::control {

ResponseWatcher::ResponseWatcher(Lane& c) {
  const int64_t timeoutUnits = c.serverTimeoutTime;
  const auto period = c.flowTiming.waitWatchUnit * timeoutUnits;
  const auto poll = c.flowTiming.waitWatchPoll;
  // The watch belongs to the vehicle cycle of the task that waits.
  const CycleTask task = CycleTask::Current(c);
  thread_ = std::jthread([this, &c, period, poll, timeoutUnits, task](std::stop_token st) {
    SetThreadName("response-watch");
    auto deadline = std::chrono::steady_clock::now() + period;
    for (;;) {
      if (!SleepFor(st, poll)) return;
      if (std::chrono::steady_clock::now() < deadline) continue;
      // With a time-out of 0 the deadline has passed by the first poll, so the alert shows then;
      // this test keeps it from repeating at each later poll.
      if (timeoutUnits <= 0 && shown_.load()) continue;
      if (!task.Live("wait alert 911")) return;
      if (c.ui) c.ui->Alert("Silakan tekan tombol bantuan untuk memanggil petugas", "911", icons::TekanTombolBantuan);
      shown_ = true;
      deadline = std::chrono::steady_clock::now() + period;
    }
  });
}

void ResponseWatcher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace zivarar::control
