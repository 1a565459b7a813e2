#include "peers/display_upkeep.h"

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/digits.h"
#include "base/task.h"
#include "base/control_log.h"

namespace zivarar::control {

namespace {


// "H:MM:SS" or "HH:MM:SS" from pos to the end of s.
Error ParseClock(const std::string& s, size_t pos, int& h, int& m, int& sec) {
  Error bad("parsing time \"" + s.substr(pos) + "\" as \"15:04:05\": cannot parse");
  size_t p = pos;
  // Two digits are tried first; "9:05:07" fails that at the colon and is taken as a one-digit
  // hour. From there p goes 1, 4, 7, which is the text's length, so nothing is left over.
  if (Digits(s, p, 2, h)) {
    p += 2;
  } else if (Digits(s, p, 1, h)) {
    p += 1;
  } else {
    return bad;
  }
  if (p >= s.size() || s[p] != ':' || !Digits(s, p + 1, 2, m)) return bad;
  p += 3;
  if (p >= s.size() || s[p] != ':' || !Digits(s, p + 1, 2, sec)) return bad;
  p += 3;
  if (p != s.size()) return Error("parsing time \"" + s.substr(pos) + "\": extra text");
  if (h > 23) return Error("parsing time \"" + s.substr(pos) + "\": hour out of range");
  if (m > 59) return Error("parsing time \"" + s.substr(pos) + "\": minute out of range");
  if (sec > 59) return Error("parsing time \"" + s.substr(pos) + "\": second out of range");
  return {};
}

TimePoint TodayAt(TimePoint now, int h, int m, int s) {
  std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // -1 makes mktime work out daylight saving for the new time; the flag copied from now could be
  // an hour off on a day the clocks change.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

}  // namespace

Result<std::pair<TimePoint, TimePoint>> parseTimeRange(const std::string& range, TimePoint now) {
  const std::string sep = " - ";
  size_t a = range.find(sep);
  // The separator must occur exactly once. For "18:00:00 - 06:00:00" both ends get the same date,
  // so the end lies before the start and isNowInRange has to treat it as a night range.
  if (a == std::string::npos || range.find(sep, a + sep.size()) != std::string::npos) {
    return Error("invalid range format");
  }
  std::string first = range.substr(0, a), second = range.substr(a + sep.size());
  int h1, m1, s1, h2, m2, s2;
  if (Error e = ParseClock(first, 0, h1, m1, s1)) return e;
  if (Error e = ParseClock(second, 0, h2, m2, s2)) return e;
  return std::make_pair(TodayAt(now, h1, m1, s1), TodayAt(now, h2, m2, s2));
}

Result<std::pair<TimePoint, TimePoint>> parseTimeRange(const std::string& range) {
  return parseTimeRange(range, Clock::now());
}

bool isNowInRange(TimePoint now, TimePoint start, TimePoint end) {
  if (end > start) return now >= start && now <= end;
  // For 18:00 to 06:00, 23:00 passes the first test, 03:00 the second and 12:00 neither. Equal
  // ends cover the whole day.
  return now >= start || now <= end;
}

std::string GetCurrentModeAt(const std::string& darkRange, TimePoint now) {
  auto r = parseTimeRange(darkRange, now);
  if (r.ok() && isNowInRange(now, r->first, r->second)) return "dark";
  return "light";
}

std::string GetCurrentMode(const std::string& darkRange) { return GetCurrentModeAt(darkRange, Clock::now()); }

ModeWatcher::ModeWatcher(api::ApiUI& ui, std::function<std::string()> darkRange)
    : ui_(ui), darkRange_(std::move(darkRange)) {}

// last_ starts empty and so matches neither mode, which is why the first check sends. The range is
// fetched on each call, so a changed setting takes effect at the next check.
bool ModeWatcher::Check(TimePoint now) {
  std::string mode = GetCurrentModeAt(darkRange_ ? darkRange_() : std::string(), now);
  if (mode == last_) return false;
  // The getter holds its own copy of mode and is set before the refresh, so the redraw can already
  // ask for the new mode.
  ui_.SetModeGetter([mode] { return mode; });
  Log().Info("UI mode updated to:", mode);
  ui_.RefreshCurrentUI();
  last_ = mode;
  return true;
}

void ScheduleModeWatcher(PeriodicWork& work, api::ApiUI& ui, std::function<std::string()> darkRange,
                         std::chrono::milliseconds period) {
  auto w = std::make_shared<ModeWatcher>(ui, std::move(darkRange));
  work.Every("display-mode", period, [w](std::stop_token) { w->Check(Clock::now()); }, std::chrono::milliseconds(0));
}

void RetryStandby(const std::function<Error()>& standby,
                  const std::function<bool(std::chrono::seconds)>& sleep) {
  for (;;) {
    Error err = standby();
    if (!err) return;
    Log().Warnf("UI Standby failed: %v. Retrying in 30s...", err.text());
    if (!sleep(std::chrono::seconds(30))) return;
  }
}

Result<TimePoint> parseAdsDate(const std::string& text) {
  Error bad("parsing time \"" + text + "\" as \"02-01-2006 15:04:05\": cannot parse");
  int d, mo, y, h, mi, s;
  // For "05-11-2024 08:30:00" the day is at 0, the month at 3, the year at 6 and the clock at 11.
  // Each size test guards the index after it.
  if (!Digits(text, 0, 2, d) || text.size() < 3 || text[2] != '-') return bad;
  if (!Digits(text, 3, 2, mo) || text.size() < 6 || text[5] != '-') return bad;
  if (!Digits(text, 6, 4, y) || text.size() < 11 || text[10] != ' ') return bad;
  if (Error e = ParseClock(text, 11, h, mi, s)) return e;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. Without these checks timegm would quietly turn
  // 29-02-2023 into 1 March; 29-02-2024 passes as a leap day.
  if (mo < 1 || mo > 12) return Error("parsing time \"" + text + "\": month out of range");
  if (d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) {
    return Error("parsing time \"" + text + "\": day out of range");
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return Clock::from_time_t(timegm(&tm));
}

void RefreshAdsConfig(api::ApiUI& ui, const api::Gate& gate) {
  auto& log = Log();
  // A date that does not parse is logged and leaves its end of the window at the clock's epoch;
  // the rest of the configuration is still applied.
  TimePoint start{}, stop{};
  if (auto r = parseAdsDate(gate.AdsStartDate); r.ok()) {
    start = *r;
  } else {
    log.Error("ads_start_date invalid:", r.error().text());
  }
  if (auto r = parseAdsDate(gate.AdsStopDate); r.ok()) {
    stop = *r;
  } else {
    log.Error("ads_stop_date invalid:", r.error().text());
  }
  if (!gate.DefaultAdsUrl.empty()) ui.SetDefaultAds(gate.DefaultAdsUrl);
  if (gate.TimedAdsUrl.empty()) return;
  ui.SetAdsSource(gate.TimedAdsUrl);
  ui.SetAdsWindow(start, stop);
}

Result<MemoryInfo> ParseMemInfo(const std::string& text) {
  // -1 marks a field not seen. SReclaimable may be absent and then counts as 0; the other four are
  // required.
  int64_t total = -1, free = -1, buffers = -1, cached = -1, sreclaimable = -1;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    int64_t kb = 0;
    if (!(ls >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb;
    else if (key == "MemFree:") free = kb;
    else if (key == "Buffers:") buffers = kb;
    else if (key == "Cached:") cached = kb;
    else if (key == "SReclaimable:") sreclaimable = kb;
  }
  if (total < 0 || free < 0 || buffers < 0 || cached < 0) return Error("meminfo: missing fields");
  if (sreclaimable < 0) sreclaimable = 0;
  // With 2048000 total, 512000 free, 51200 buffers, 409600 cached and 51200 reclaimable, 1024000
  // kB are used, which gives 1000 MiB.
  int64_t used_kb = total - free - buffers - cached - sreclaimable;
  if (used_kb < 0) used_kb = 0;
  MemoryInfo mi;
  mi.total_mib = (total * 1024) >> 20;
  mi.used_mib = (used_kb * 1024) >> 20;
  return mi;
}

Result<MemoryInfo> ReadMemInfo(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error("open " + path + ": no such file or directory");
  std::stringstream ss;
  ss << f.rdbuf();
  return ParseMemInfo(ss.str());
}

bool checkMemoryUsage(int64_t limitMiB, const std::string& meminfo_path) {
  auto& log = Log();
  auto mi = ReadMemInfo(meminfo_path);
  if (!mi.ok()) {
    log.Errorf("Failed to get system memory usage: %v", mi.error().text());
    // An unreadable figure counts as not high, so it cannot cause a restart. The limit itself is
    // still allowed: 900 passes, 901 does not.
    return false;
  }
  log.Infof("System used memory: %d MB", mi->used_mib);
  if (mi->used_mib <= limitMiB) return false;
  log.Warnf("System memory usage too high: %d MB. Try to restart frontend system", mi->used_mib);
  return true;
}

DisplayRestarter::DisplayRestarter(Deps deps) : deps_(std::move(deps)) {
  // Calling an empty std::function throws, so each one gets a default here and restartUI calls
  // them untested. ui has no default and is tested at each use.
  if (!deps_.loop1Occupied) deps_.loop1Occupied = [] { return false; };
  if (!deps_.restartDelaySeconds) deps_.restartDelaySeconds = [] { return int64_t{3}; };
  if (!deps_.memoryHigh) deps_.memoryHigh = [](int64_t limit) { return checkMemoryUsage(limit); };
  if (!deps_.sleep) deps_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void DisplayRestarter::restartUI() {
  auto& log = Log();
  // A second caller leaves at once instead of queueing, since the lock is kept through both
  // sleeps.
  std::unique_lock<std::mutex> lk(restartFEMu, std::try_to_lock);
  if (!lk.owns_lock()) {
    log.Warn("another restart UI process is running, skip this");
    return;
  }
  if (deps_.loop1Occupied()) return;
  int64_t delay = deps_.restartDelaySeconds();
  log.Infof("wait for %d seconds", delay);
  deps_.sleep(std::chrono::seconds(delay));
  // A vehicle may arrive during a wait, so the loop is read again after each one, here before the
  // restart and later before standby.
  if (deps_.loop1Occupied()) return;
  if (!deps_.memoryHigh(kDisplayMemoryLimitMiB)) return;
  if (deps_.ui) (void)deps_.ui->RestartUIService();
  log.Info("wait for 10 seconds");
  deps_.sleep(std::chrono::seconds(10));
  if (deps_.loop1Occupied()) return;
  log.Info("set UI to standby");
  if (deps_.ui) (void)deps_.ui->Standby();
}

}  // namespace zivarar::control
