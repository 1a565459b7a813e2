/*
 * Formats amounts and durations for people and parses the timestamps the durations come from.
 * getDuration runs both its texts through parseTime, logs which one failed, and splits the
 * difference into units. parseTime checks the layout, then the ranges, then the calendar, and
 * converts only a date that passed all three.
 */
#include "base/texts.h"

#include <cstdio>
#include <ctime>

#include "base/control_log.h"
#include "base/log_format.h"

namespace zivarar::control {

logger::LoggerSync& Log() {
  // Created on first use and never deleted, so code that runs during process exit can still log.
  static logger::LoggerSync* l = new logger::LoggerSync("CONTROL", true);
  return *l;
}

std::string insertCommas(const std::string& s) {
  // Splits off the last three characters and recurses on the rest: "1234567" becomes "1234" plus
  // ".567", then "1.234.567".
  if (s.size() > 3) return insertCommas(s.substr(0, s.size() - 3)) + "." + s.substr(s.size() - 3);
  return s;
}

std::string formatRupiah(int64_t amount) { return "Rp " + insertCommas(std::to_string(amount)); }

Result<TimePoint> parseTime(const std::string& text) {
  auto fail = [&] { return Error(logger::Sprintf("error parsing time string: %s", text)); };
  int Y, M, D, h, m, s, n = 0;
  // sscanf alone is too lenient, since %d skips spaces and takes signs or fewer digits. %n must
  // report 19 characters consumed, and the separators must stand at their fixed positions.
  if (text.size() < 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &s, &n) != 6 ||
      n != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return fail();
  }
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return fail();
  }
  // The month must be in range before it indexes kDays below.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 59) return fail();
  int64_t nanos = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20) return fail();
    int64_t scale = 100000000;
    for (size_t i = 20; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return fail();
      // Each digit adds its place value in nanoseconds: ".25" gives 200000000 + 50000000. After
      // nine digits scale is 0, so further digits are checked but add nothing.
      nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  // 29 February passes in 2024 and 2000 but not in 2023 or 1900.
  if (D > kDays[M - 1] + (M == 2 && leap ? 1 : 0)) return fail();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  std::time_t t = timegm(&tm);
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t) +
                                                                std::chrono::nanoseconds(nanos)));
}

std::string getDuration(const std::string& in_date, const std::string& out_date) {
  auto in = parseTime(in_date);
  if (!in.ok()) {
    Log().Error("Fail to parse time IN");
    return "";
  }
  auto out = parseTime(out_date);
  if (!out.ok()) {
    Log().Error("Fail to parse time OUT");
    return "";
  }
  // Each unit is the remainder of the next larger one: 93784005 ms gives "1 hari 2 jam 3 menit
  // 4.005 detik".
  int64_t d = std::chrono::duration_cast<std::chrono::milliseconds>(*out - *in).count();
  const int64_t kDay = 86400000, kHour = 3600000, kMin = 60000, kSec = 1000;
  int64_t days = d / kDay;
  int64_t hours = (d % kDay) / kHour;
  int64_t minutes = (d % kHour) / kMin;
  int64_t seconds = (d % kMin) / kSec;
  int64_t millis = d % kSec;
  if (days > 0) {
    return logger::Sprintf("%d hari %d jam %d menit %d.%03d detik", days, hours, minutes, seconds, millis);
  }
  if (hours > 0) return logger::Sprintf("%d jam %d menit %d.%03d detik", hours, minutes, seconds, millis);
  return logger::Sprintf("%d menit %d.%03d detik", minutes, seconds, millis);
}

std::string getTimeStr() { return FormatLocal(Clock::now(), "%Y-%m-%d %H:%M:%S"); }

}  // namespace zivarar::control
