// The cycle monitor while it watches a waiting vehicle: CPU share of a core (goal under
// 0.5 %), with and without loop 1 changes to look at, and how soon it stops once the
// vehicle has left.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "lane/cycle_monitor.h"
#include "base/logger.h"

using namespace zivarar;
using SClock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Watches for `seconds` with a vehicle on loop 1; every `notifyEvery` (0: never) the
// monitor is told to look at loop 1 again, as the GPIO poller does on a change.
void Share(const char* name, int seconds, std::chrono::milliseconds notifyEvery) {
  std::atomic<bool> loop1{true};
  control::CycleMonitor m(600, [&] { return loop1.load(); }, [](int64_t) {});
  const double c0 = CpuSeconds();
  const auto w0 = SClock::now();
  m.Start();
  while (SClock::now() - w0 < std::chrono::seconds(seconds)) {
    if (notifyEvery.count() > 0) {
      std::this_thread::sleep_for(notifyEvery);
      m.NotifyInput();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const double cpu = CpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(SClock::now() - w0).count();
  // The vehicle leaves: how long until the monitor has stopped.
  loop1 = false;
  const auto left = SClock::now();
  m.NotifyInput();
  while (m.IsRunning()) std::this_thread::yield();
  const double stopMs = std::chrono::duration<double, std::milli>(SClock::now() - left).count();
  std::printf("cycle monitor, %s: %.4f s CPU in %.1f s = %.3f %% of a core (goal < 0.5 %%); stopped %.3f ms "
              "after loop 1 was free\n",
              name, cpu, wall, 100.0 * cpu / wall, stopMs);
}

}  // namespace

int main() {
  logger::SetConsoleSinkForTest([](std::string_view) {});
  Share("vehicle waiting, loop 1 steady", 5, std::chrono::milliseconds(0));
  Share("vehicle waiting, told to look every 100 ms", 5, std::chrono::milliseconds(100));
  logger::SetConsoleSinkForTest(nullptr);
  return 0;
}
