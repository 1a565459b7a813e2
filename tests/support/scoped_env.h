// Sets an environment variable for one test and puts the old value back.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace zivarar::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* k, const std::string& v) : k_(k) {
    if (const char* o = std::getenv(k)) old_ = o;
    ::setenv(k, v.c_str(), 1);
    ::tzset();
  }
  ~ScopedEnv() {
    if (old_) ::setenv(k_, old_->c_str(), 1);
    else ::unsetenv(k_);
    ::tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* k_;
  std::optional<std::string> old_;
};

// A TZ value in which the local time is now within the hour `hour` (0..23), at least 15
// s before its end (it waits out the last seconds of an hour): the zone a test gives the
// controller when it means a time of day.
inline std::string ZoneWhereLocalHourIs(int hour) {
  using std::chrono::system_clock;
  std::time_t t = system_clock::to_time_t(system_clock::now());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  if (utc.tm_min == 59 && utc.tm_sec >= 45) {
    std::this_thread::sleep_for(std::chrono::seconds(61 - utc.tm_sec));
    t = system_clock::to_time_t(system_clock::now());
    ::gmtime_r(&t, &utc);
  }
  // POSIX offsets are west of Greenwich: "QHR5" is UTC-5.
  int offset = ((utc.tm_hour - hour) % 24 + 24) % 24;
  if (offset > 12) offset -= 24;
  return "QHR" + std::to_string(offset);
}

}  // namespace zivarar::testing
