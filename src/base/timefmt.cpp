#include "base/timefmt.h"

#include <atomic>
#include <ctime>

namespace zivarar {

namespace {
// Nanoseconds added to the system clock (tests only; 0 on a lane).
std::atomic<int64_t> gOffsetNs{0};
}  // namespace

WallClock::time_point WallClock::now() noexcept {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<duration>(std::chrono::nanoseconds(gOffsetNs.load(std::memory_order_relaxed)));
}

ScopedWallClock::ScopedWallClock(TimePoint at)
    : previous_(std::chrono::nanoseconds(gOffsetNs.load())) {
  const auto offset = at - std::chrono::system_clock::now();
  gOffsetNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(offset).count());
}

ScopedWallClock::~ScopedWallClock() {
  gOffsetNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(previous_).count());
}

std::string FormatLocal(TimePoint tp, const char* strftime_format) {
  std::time_t t = Clock::to_time_t(tp);
  // to_time_t may round up; keep the whole second that holds tp.
  if (Clock::from_time_t(t) > tp) --t;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the result does not fit buf, which yields an empty string.
  size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

int MillisOf(TimePoint tp) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  int r = static_cast<int>(ms % 1000);
  // Before the epoch the remainder is negative: -1 becomes 999.
  return r < 0 ? r + 1000 : r;
}

int64_t UnixMillis(TimePoint tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

}  // namespace zivarar
