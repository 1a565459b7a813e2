// Keeps the kiosk display in shape without an operator: light/dark mode by the time of
// day, the ad configuration, and a restart of the display application when memory use
// is high and the lane is empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/parameters.h"
#include "peers/ui.h"
#include "base/error.h"
#include "base/periodic.h"
#include "base/timefmt.h"

namespace zivarar::control {

// "dark" when now lies in darkRange ("HH:MM:SS - HH:MM:SS"), else "light" (a malformed
// range included).
std::string GetCurrentMode(const std::string& darkRange);
std::string GetCurrentModeAt(const std::string& darkRange, TimePoint now);

// Both ends on the local date of now. Errors: "invalid range format", or the time's
// parse error.
Result<std::pair<TimePoint, TimePoint>> parseTimeRange(const std::string& range, TimePoint now);
Result<std::pair<TimePoint, TimePoint>> parseTimeRange(const std::string& range);
// start ≤ now ≤ end; a range whose end is not after its start crosses midnight.
bool isNowInRange(TimePoint now, TimePoint start, TimePoint end);

// Switches the display between light and dark; the first check always sends.
class ModeWatcher {
 public:
  ModeWatcher(api::ApiUI& ui, std::function<std::string()> darkRange);
  // One check at now: true when the mode changed and the screen was sent again.
  bool Check(TimePoint now);

 private:
  api::ApiUI& ui_;
  std::function<std::string()> darkRange_;
  std::string last_;
};

// A watcher that checks now and every period after, as a job of work (for as long as ui).
void ScheduleModeWatcher(PeriodicWork& work, api::ApiUI& ui, std::function<std::string()> darkRange,
                         std::chrono::milliseconds period = std::chrono::seconds(10));

// The first screen of start-up: calls standby until it succeeds; after each failure logs
// "UI Standby failed: <error>. Retrying in 30s..." and waits with sleep (which returns
// false when the wait was cut short and the retry should end).
void RetryStandby(const std::function<Error()>& standby,
                  const std::function<bool(std::chrono::seconds)>& sleep);

// "DD-MM-YYYY HH:MM:SS", read as UTC.
Result<TimePoint> parseAdsDate(const std::string& text);
// Puts the default ad and the timed ad list with its window into the display client.
void RefreshAdsConfig(api::ApiUI& ui, const api::Gate& gate);

struct MemoryInfo {
  int64_t total_mib = 0;
  int64_t used_mib = 0;  // MemTotal − MemFree − Buffers − Cached − SReclaimable
};
Result<MemoryInfo> ParseMemInfo(const std::string& text);
Result<MemoryInfo> ReadMemInfo(const std::string& path = "/proc/meminfo");
// True when the used memory exceeds limitMiB.
bool checkMemoryUsage(int64_t limitMiB, const std::string& meminfo_path = "/proc/meminfo");

inline constexpr int64_t kDisplayMemoryLimitMiB = 900;

// Restarts the display application after a finished transaction when memory use is high
// and no vehicle stands on loop 1. At most one restart runs at a time.
class DisplayRestarter {
 public:
  struct Deps {
    api::ApiUI* ui = nullptr;
    std::function<bool()> loop1Occupied;       // physical loop or camera-reported
    std::function<int64_t()> restartDelaySeconds;  // RestartFeDelay
    std::function<bool(int64_t)> memoryHigh;   // checkMemoryUsage by default
    std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for by default
  };
  explicit DisplayRestarter(Deps deps);
  void restartUI();

 private:
  Deps deps_;
  std::mutex restartFEMu;
};

}  // namespace zivarar::control
