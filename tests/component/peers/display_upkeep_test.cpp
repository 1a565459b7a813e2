/*
 * Tests the upkeep of a lane's display: its light or dark mode, the choice of ads, the memory
 * check, the restart and the standby screen at startup. Time, loop state, memory verdict and waits
 * are handed in by the tests, so long delays are recorded instead of spent. Screens and restarts
 * go over HTTP to a fake display that keeps the requests for counting. A restart passes through a
 * fixed chain of loop check, delay, second loop check, memory check, restart, second delay and
 * last loop check before standby is shown, and a failed check ends it.
 */
#include "peers/display_upkeep.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_display.h"
#include "support/log_capture.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Today at hh:mm:ss (+ms) local time.
TimePoint Today(int h, int m, int s, int ms = 0) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // The copied flag belongs to the present moment. With -1 mktime decides anew whether daylight
  // saving applies at the requested hour; otherwise the result could be an hour off.
  tm.tm_isdst = -1;
  // std::tm has no field below a second, so the milliseconds are added afterwards.
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(DisplayMode, DarkRangeTable) {
  // A start later than the end spans midnight. Both ends belong to the dark time, to the instant:
  // 04:59:59.000 is dark, 04:59:59.500 is light. Equal ends mean dark all day. A range that cannot
  // be read, such as one without seconds, with hour 25 or with three parts, gives light.
  struct Case {
    const char* range;
    int h, m, s, ms;
    const char* want;
  };
  const Case cases[] = {
      {"18:00:00 - 04:59:59", 17, 59, 59, 0, "light"},
      {"18:00:00 - 04:59:59", 18, 0, 0, 0, "dark"},
      {"18:00:00 - 04:59:59", 4, 59, 59, 0, "dark"},
      {"18:00:00 - 04:59:59", 4, 59, 59, 500, "light"},
      {"18:00:00 - 04:59:59", 5, 0, 0, 0, "light"},
      {"18:00:00 - 04:59:59", 0, 0, 0, 0, "dark"},
      {"08:00:00 - 17:00:00", 12, 0, 0, 0, "dark"},
      {"08:00:00 - 17:00:00", 17, 0, 1, 0, "light"},
      {"8:00:00 - 9:30:00", 9, 0, 0, 0, "dark"},
      {"08:00:00 - 08:00:00", 3, 0, 0, 0, "dark"},
      {"08:00:00 - 08:00:00", 20, 0, 0, 0, "dark"},
      {"08:00:00-08:00:00", 8, 0, 0, 0, "light"},
      {"", 20, 0, 0, 0, "light"},
      {"18:00 - 05:00", 20, 0, 0, 0, "light"},
      {"25:00:00 - 05:00:00", 23, 0, 0, 0, "light"},
      {"18:00:00 - 04:59:59 - 01:00:00", 20, 0, 0, 0, "light"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCurrentModeAt(c.range, Today(c.h, c.m, c.s, c.ms)), c.want)
        << c.range << " at " << c.h << ":" << c.m << ":" << c.s << "." << c.ms;
  }
  // The separator includes its spaces. GetCurrentModeAt turns this error into light, so the error
  // itself is checked here.
  auto bad = parseTimeRange("18:00:00-04:59:59");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid range format");
}

TEST(DisplayMode, WatcherSendsAtStartThenOnlyOnChange) {
  sim::FakeDisplay display;
  display.Start();
  api::ApiUI ui(display.url(), {}, "v");
  std::string range = "18:00:00 - 04:59:59";
  // The watcher calls the lambda at each check, and the lambda reads the variable by reference.
  // That is how the assignment further down reaches it.
  ModeWatcher w(ui, [&] { return range; });
  testing::LogCapture logs;
  // Check returns true when it sent a mode. The first call has nothing to compare with and sends
  // even though light is the mode for noon.
  EXPECT_TRUE(w.Check(Today(12, 0, 0)));
  EXPECT_FALSE(w.Check(Today(12, 0, 10)));
  EXPECT_FALSE(w.Check(Today(17, 59, 59)));
  ASSERT_EQ(display.Screens().size(), 1u);
  EXPECT_EQ(display.Screens()[0].Text("mode"), "light");
  EXPECT_TRUE(w.Check(Today(18, 0, 0)));
  ASSERT_EQ(display.Screens().size(), 2u);
  EXPECT_EQ(display.Screens()[1].Text("mode"), "dark");
  // A mode change reaches the display as a standby screen that carries the new mode.
  EXPECT_EQ(display.Screens()[1].kind, "standby");
  EXPECT_TRUE(logs.Has("UI mode updated to:dark"));
  // A changed range takes effect at the next check.
  range = "19:00:00 - 20:00:00";
  // 18:00:10 was dark under the old range but lies outside 19:00 to 20:00, so the mode goes back
  // to light.
  EXPECT_TRUE(w.Check(Today(18, 0, 10)));
  EXPECT_EQ(ui.getCurrentMode(), "light");
}

TEST(DisplayAds, RefreshAdsConfigCases) {
  auto now = Clock::now();
  // Timed ads replace the default one while the window is open; they are not added to it. A bad
  // start date leaves the window open from the beginning, a bad stop date keeps it shut. Where
  // logged is nullptr, no log line is looked for.
  struct Case {
    const char* name;
    std::string start, stop;
    std::vector<std::string> timed;
    std::vector<std::string> want_now;
    const char* logged;
  };
  const Case cases[] = {
      {"default only", "01-01-2020 00:00:00", "01-01-2099 00:00:00", {}, {"D"}, nullptr},
      {"timed inside window", "01-01-2020 00:00:00", "01-01-2099 00:00:00", {"A", "B"}, {"A", "B"}, nullptr},
      {"window over", "01-01-2020 00:00:00", "01-01-2021 00:00:00", {"A"}, {"D"}, nullptr},
      {"bad start: shown from the beginning", "2020-01-01", "01-01-2099 00:00:00", {"A"}, {"A"},
       "ads_start_date invalid:"},
      {"bad stop: never shown", "01-01-2020 00:00:00", "soon", {"A"}, {"D"}, "ads_stop_date invalid:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    api::ApiUI ui("http://127.0.0.1:1", {}, "v");
    api::Gate g;
    g.DefaultAdsUrl = "D";
    g.AdsStartDate = c.start;
    g.AdsStopDate = c.stop;
    g.TimedAdsUrl = c.timed;
    RefreshAdsConfig(ui, g);
    EXPECT_EQ(ui.GetCurrentAdsAt(now), c.want_now);
    if (c.logged) {
      EXPECT_TRUE(logs.Has(c.logged));
    }
  }
  auto t = parseAdsDate("31-12-2025 23:59:59");
  ASSERT_TRUE(t.ok());
  // One second before 1767225600, the start of 2026 in UTC. Reading the date as local time would
  // shift it by the zone's offset.
  EXPECT_EQ(Clock::to_time_t(*t), 1767225599);  // read as UTC
  // The 31st of February is refused, not carried over into March.
  EXPECT_FALSE(parseAdsDate("31-02-2025 10:00:00").ok());
}

TEST(DisplayMemory, UsedMemoryAndLimit) {
  // The process id keeps test runs that overlap from sharing a directory.
  auto dir = fs::temp_directory_path() / ("zivarar-mem-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](int64_t used_mib) {
    // 2000 MiB total; used = total - free - buffers - cached - sreclaimable.
    int64_t total_kb = 2000 * 1024, buffers = 10 * 1024, cached = 100 * 1024, srecl = 40 * 1024;
    // MemFree is chosen so that the formula yields the wanted figure. For 900 MiB it is 2048000 -
    // 921600 - 10240 - 102400 - 40960 = 972800 kB.
    int64_t free_kb = total_kb - used_mib * 1024 - buffers - cached - srecl;
    // The MemAvailable and SwapCached lines catch a reader that uses the wrong field: taking
    // SwapCached for Cached would add 100 MiB to the result. The temporary stream closes the file
    // at the end of the statement, before it is read.
    std::ofstream(dir / "meminfo") << "MemTotal:       " << total_kb << " kB\nMemFree:        " << free_kb
                                   << " kB\nMemAvailable:   1 kB\nBuffers:        " << buffers
                                   << " kB\nCached:         " << cached << " kB\nSwapCached:     0 kB\n"
                                   << "SReclaimable:   " << srecl << " kB\n";
  };
  testing::LogCapture logs;
  const std::string path = (dir / "meminfo").string();
  write(900);
  // The limit itself is still fine; usage counts as too high from 901 on.
  EXPECT_FALSE(checkMemoryUsage(900, path));
  EXPECT_TRUE(logs.Has("System used memory: 900 MB"));
  write(901);
  EXPECT_TRUE(checkMemoryUsage(900, path));
  EXPECT_TRUE(logs.Has("System memory usage too high: 901 MB. Try to restart frontend system"));
  auto mi = ReadMemInfo(path);
  ASSERT_TRUE(mi.ok());
  EXPECT_EQ(mi->total_mib, 2000);
  // A file that cannot be read gives false, so a failed measurement does not lead to a restart.
  EXPECT_FALSE(checkMemoryUsage(900, (dir / "absent").string()));
  EXPECT_TRUE(logs.Has("Failed to get system memory usage: "));
  std::ofstream(dir / "garbage") << "nothing useful\n";
  EXPECT_FALSE(checkMemoryUsage(900, (dir / "garbage").string()));
  fs::remove_all(dir);
}

class RestartFixture : public ::testing::Test {
 protected:
  void SetUp() override { display.Start(); }
  DisplayRestarter::Deps Deps() {
    DisplayRestarter::Deps d;
    d.ui = &ui;
    // Each call uses up one prepared answer, and an exhausted list means the loop is free. The
    // position in the list therefore selects which of the restarter's checks sees a vehicle.
    d.loop1Occupied = [this] {
      std::lock_guard<std::mutex> lk(mu);
      bool v = loop_answers.empty() ? false : loop_answers.front();
      if (!loop_answers.empty()) loop_answers.erase(loop_answers.begin());
      return v;
    };
    d.restartDelaySeconds = [] { return int64_t{3}; };
    d.memoryHigh = [this](int64_t limit) {
      seen_limit = limit;
      return memory_high;
    };
    // Notes the duration and returns at once, so the 3 and 10 second waits cost no time.
    d.sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard<std::mutex> lk(mu);
      sleeps.push_back(ms);
    };
    return d;
  }
  sim::FakeDisplay display;
  // Built without an address, since the display is started later, in SetUp. Tests set the base URL
  // first.
  api::ApiUI ui{"", {}, "v"};
  std::mutex mu;
  std::vector<bool> loop_answers;
  std::vector<std::chrono::milliseconds> sleeps;
  // By default memory is high and the lane empty, which lets a restart run to its end.
  bool memory_high = true;
  int64_t seen_limit = 0;
  testing::LogCapture logs;
};

TEST_F(RestartFixture, RestartsAndShowsStandbyWhenMemoryIsHighAndLaneEmpty) {
  ui.SetBaseUrl(display.url());
  DisplayRestarter r(Deps());
  r.restartUI();
  // The limit is the restarter's own; the fixture merely records it.
  EXPECT_EQ(seen_limit, 900);
  EXPECT_EQ(display.CountTo("/restart-service"), 1u);
  EXPECT_EQ(display.CountTo("/standby"), 1u);
  // The first wait comes from restartDelaySeconds, the second is fixed in the restarter and
  // precedes the standby screen.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{3s, 10s}));
  EXPECT_TRUE(logs.Has("wait for 3 seconds"));
  EXPECT_TRUE(logs.Has("wait for 10 seconds"));
  EXPECT_TRUE(logs.Has("set UI to standby"));
}

TEST_F(RestartFixture, VehicleOnLoopOrLowMemoryMeansNoRestart) {
  ui.SetBaseUrl(display.url());
  struct Case {
    const char* name;
    // Answers in the order of the checks: at the start, after the delay, after the restart. In the
    // last case the restart has already happened, so only the standby screen is dropped.
    std::vector<bool> loop;
    bool memory;
    size_t restarts, standbys;
  };
  const Case cases[] = {
      {"vehicle at the start", {true}, true, 0, 0},
      {"vehicle after the delay", {false, true}, true, 0, 0},
      {"memory fine", {false, false}, false, 0, 0},
      {"vehicle after the restart", {false, false, true}, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The display is shared by the cases, so requests of the previous one would be counted again.
    display.ClearRequests();
    loop_answers = c.loop;
    memory_high = c.memory;
    DisplayRestarter r(Deps());
    r.restartUI();
    EXPECT_EQ(display.CountTo("/restart-service"), c.restarts);
    EXPECT_EQ(display.CountTo("/standby"), c.standbys);
  }
}

TEST_F(RestartFixture, OnlyOneRestartRunsAtATime) {
  ui.SetBaseUrl(display.url());
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool release = false, entered = false;
  auto deps = Deps();
  // Holds the first restart inside its delay until release is set. The flag stays set, so the
  // later waits pass straight through.
  deps.sleep = [&](std::chrono::milliseconds) {
    std::unique_lock<std::mutex> lk(gate_mu);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait(lk, [&] { return release; });
  };
  DisplayRestarter r(deps);
  std::thread first([&] { r.restartUI(); });
  {
    std::unique_lock<std::mutex> lk(gate_mu);
    // The second call must not come before the first one is known to be waiting, or it could win
    // the lock itself.
    ASSERT_TRUE(gate_cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  r.restartUI();  // skipped while the first one waits
  EXPECT_EQ(logs.Count("another restart UI process is running, skip this"), 1u);
  {
    std::lock_guard<std::mutex> lk(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  first.join();
  EXPECT_EQ(display.CountTo("/restart-service"), 1u);
  // The lock is free again afterwards.
  memory_high = false;
  // With memory fine this run ends without a restart. What matters is that the count of skip
  // messages stays at 1, which shows that it got past the lock.
  r.restartUI();
  EXPECT_EQ(logs.Count("another restart UI process is running, skip this"), 1u);
}

TEST(StartupStandby, RetriedEvery30sUntilTheDisplayAnswers) {
  testing::LogCapture logs;
  int calls = 0;
  std::vector<std::chrono::seconds> waits;
  RetryStandby(
      [&] {
        ++calls;
        // Fails twice and succeeds on the third call.
        return calls < 3 ? Error("Post \"http://127.0.0.1:1/standby\": Couldn't connect to server") : Error();
      },
      [&](std::chrono::seconds d) {
        waits.push_back(d);
        return true;
      });
  EXPECT_EQ(calls, 3);
  // Two waits for three calls: none follows the success.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 30s}));
  EXPECT_EQ(logs.Count("UI Standby failed: Post \"http://127.0.0.1:1/standby\": Couldn't connect to server. "
                       "Retrying in 30s..."),
            2u);
  // A wait cut short ends the retry.
  calls = 0;
  // The wait callback returns false to stop, so the failed call is not repeated.
  RetryStandby([&] { ++calls; return Error("down"); }, [](std::chrono::seconds) { return false; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zivarar::control
