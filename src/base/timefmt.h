// The lane's wall clock and the local wall-clock texts shared by the logger, the cloud
// client and the bridge reports.
//
// Every reading of the time of day goes through Clock::now(): the hour-3 skip of the
// start-up update, dark mode, the ads window, the display application's schedule and
// the names of the day's log and settlement files. A test sets the clock it means with
// ScopedWallClock (in-process) or by the zone it gives the process (TZ). Ages and
// durations never come from this clock: they come from the monotonic one.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace zivarar {

struct WallClock {
  using duration = std::chrono::system_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::system_clock::time_point;
  static constexpr bool is_steady = false;

  // The system's wall clock, moved by the offset a test set.
  static time_point now() noexcept;
  static std::time_t to_time_t(time_point t) noexcept { return std::chrono::system_clock::to_time_t(t); }
  static time_point from_time_t(std::time_t t) noexcept { return std::chrono::system_clock::from_time_t(t); }
};

using Clock = WallClock;
using TimePoint = Clock::time_point;

// Sets the process's wall clock so that it reads `at` now and runs on from there; the
// clock before is put back at the end of the scope. For tests; not thread-safe against
// another ScopedWallClock.
class ScopedWallClock {
 public:
  explicit ScopedWallClock(TimePoint at);
  ~ScopedWallClock();
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

 private:
  std::chrono::system_clock::duration previous_;
};

// strftime of the local time at tp.
std::string FormatLocal(TimePoint tp, const char* strftime_format);
// Milliseconds within the second of tp (0..999).
int MillisOf(TimePoint tp);
// Milliseconds since the Unix epoch.
int64_t UnixMillis(TimePoint tp);

}  // namespace zivarar
