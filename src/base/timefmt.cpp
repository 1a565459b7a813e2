/*
 * Converts system_clock time points to local text and to millisecond counts, holding no state of
 * its own.
 */
#include "base/timefmt.h"

#include <ctime>

namespace zivarar {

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
