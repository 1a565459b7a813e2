// The real controller binary in the virtual lane when peers and the machine misbehave:
// a display that never answers, a printer that never reads, failing LPR requests, a
// stop signal mid-pulse, a blocked or closed standard output, a full disk, a bridge
// that is down, a companion unit that hangs, and what is already there at start-up.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "entry_lane.h"

namespace zivarar::sim {
namespace {

// Threads of a process (from /proc), 0 when it is gone.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The controller's start-up and its first second of watching the inputs are over, and the
// standby screen is up.
::testing::AssertionResult Ready(VirtualLane& lane, FakeDisplay& display) {
  if (!lane.StartController()) return ::testing::AssertionFailure() << "cannot start the controller";
  if (!lane.WaitInputsWatched(20s)) return ::testing::AssertionFailure() << lane.Output();
  if (!display.WaitForScreen("standby", 10s)) return ::testing::AssertionFailure() << lane.Output();
  return ::testing::AssertionSuccess();
}

// A display that takes every request and never answers: each screen call ends at its time
// limit, nothing blinds the input polling, and the barrier closes behind the vehicle.
TEST(LaneSoundness, HangingDisplayThroughAWholeEntry) {
  SilentServer silent;
  EntryLane t({{"ui_base_url", silent.url()}});
  ASSERT_TRUE(t.lane().StartController());
  ASSERT_TRUE(t.lane().WaitInputsWatched(20s)) << t.lane().Output();

  t.field().VehicleArrive();
  ASSERT_TRUE(t.cloud().WaitForCount(kCheckLprInPath, 1, 15s)) << t.lane().Output();
  ASSERT_TRUE(t.WaitForTracking(1, 15s)) << t.lane().Output();  // the plate is stored
  t.field().PressTicket();
  ASSERT_TRUE(t.cloud().WaitForCount(kGateInPath, 1, 15s)) << t.lane().Output();
  ASSERT_TRUE(t.lane().printer().WaitForAnswered(1, 10s)) << t.lane().Output();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] up", 10s)) << t.lane().Output();

  // The vehicle passes while the ticket handling still waits on the display.
  t.field().VehicleDriveThrough();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 40s)) << t.lane().Output();
  EXPECT_EQ(t.field().Pulses(2), 1);
  ASSERT_TRUE(t.WaitForTracking(5, 10s)) << t.lane().Output();
  EXPECT_EQ(t.lane().CountOutput("loop 2 anomaly"), 0u);
  EXPECT_EQ(CountHelp(t.cloud(), "emergency_gateforcedopen"), 0u);
  EXPECT_GT(silent.Connections(), 3u);
  EXPECT_FALSE(t.lane().WaitExit(0ms).has_value());
}

// A short press of the help button while the ticket handling waits on the cloud is seen.
TEST(LaneSoundness, HelpPressDuringTheTicketHandlingIsSeen) {
  EntryLane t;
  t.cloud().Queue("POST", kGateInPath, Slow(CloudReply(200, DefaultGateInOutcome().Data()), 2000));
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  t.field().PressTicket();
  ASSERT_TRUE(t.cloud().WaitForCount(kGateInPath, 1, 5s)) << t.lane().Output();
  t.field().PressHelp(150ms);
  ASSERT_TRUE(t.cloud().WaitFor([](const auto& reqs) {
    return std::any_of(reqs.begin(), reqs.end(),
                       [](const RecordedRequest& r) { return r.path == kAskHelpPath && r.Field("type") == "help"; });
  }, 5s)) << t.lane().Output();
  // The ticket handling goes on to the open barrier.
  EXPECT_TRUE(t.field().WaitForEvent("[sim barrier] up", 10s)) << t.lane().Output();
}

// A barrier that is up within a second of the gate-in: each limit edge is seen on its own
// (no false forced-open alarm), and the vehicle's quick passage is taken as it is.
TEST(LaneSoundness, FastBarrierAndQuickVehicle) {
  EntryLane t;
  t.field().SetTravelTime(300ms);
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  ASSERT_TRUE(t.TicketAndBarrierUp());
  t.field().VehicleDriveThrough();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 10s)) << t.lane().Output();
  ASSERT_TRUE(t.WaitForTracking(5)) << t.lane().Output();
  EXPECT_TRUE(t.WaitForTracking(3));
  EXPECT_EQ(t.lane().CountOutput("limit down rise, last gate position: opening"), 1u) << t.lane().Output();
  EXPECT_EQ(CountHelp(t.cloud(), "emergency_gateforcedopen"), 0u);
  EXPECT_EQ(t.lane().CountOutput("loop 2 anomaly"), 0u);
  EXPECT_TRUE(Eventually([&] { return t.field().Pulses(2) == 1; }, 2s));  // the pulse outlasts the travel
}

// A printer that takes jobs and never reads them: each ticket takes the failure path
// (419, entry cancelled, operator called), the printer still counts as present, the lane
// keeps reporting its status, every next vehicle is served, and no thread piles up.
TEST(LaneSoundness, HungPrinterNeitherStallsNorLeaksTheLane) {
  EntryLane t;
  t.lane().printer().Hang(true);
  ASSERT_TRUE(t.Start());
  const pid_t pid = t.lane().pid();
  auto settledThreads = [&] {
    // Short-lived tasks come and go: take the lowest of a few looks.
    int low = ThreadsOf(pid);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(50ms);
      low = std::min(low, ThreadsOf(pid));
    }
    return low;
  };
  int baseline = 0;
  const size_t indicatorsBefore = t.display().CountTo("/indicator");
  const auto began = Clock::now();
  constexpr int kVehicles = 20;
  for (int v = 1; v <= kVehicles; ++v) {
    SCOPED_TRACE("vehicle " + std::to_string(v));
    ASSERT_TRUE(t.ArriveAndReadPlate());
    const size_t mark = t.Mark();
    t.field().PressTicket();
    ASSERT_TRUE(t.WaitForScreenSince(mark, std::string("alert 419 ") + kPrintFailed, 10s)) << t.lane().Output();
    ASSERT_TRUE(t.cloud().WaitForCount(kCancelGateInPath, static_cast<size_t>(v), 5s));
    t.field().VehicleBackAway();
    ASSERT_TRUE(Eventually([&] { return t.lane().CountOutput("reset control.") >= static_cast<size_t>(v); }, 5s));
    ASSERT_TRUE(t.cloud().WaitFor([v](const auto& reqs) {
      return std::count_if(reqs.begin(), reqs.end(), [](const RecordedRequest& r) {
               return r.path == kAskHelpPath && r.Field("type") == "emergency_printer";
             }) >= v;
    }, 5s));
    if (v == 2) baseline = settledThreads();
    // Loop 1 and ticket edges closer than a second to the last taken one are not taken.
    std::this_thread::sleep_for(1100ms);
  }
  EXPECT_EQ(t.lane().printer().JobCount(), 0u) << "no abandoned ticket came out";
  EXPECT_GE(t.lane().printer().CancelledJobs(), static_cast<size_t>(kVehicles));
  EXPECT_LE(settledThreads(), baseline + 2) << "baseline " << baseline;
  // Status every 5 s all along; the printer never counted as missing.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  EXPECT_GE(t.display().CountTo("/indicator") - indicatorsBefore, static_cast<size_t>(secs / 5 - 1));
  EXPECT_EQ(CountHelp(t.cloud(), "emergency_printerdisconnected"), 0u);
  EXPECT_FALSE(t.lane().WaitExit(0ms).has_value());

  // The printer reads again: the next vehicle gets its ticket and the barrier opens.
  t.lane().printer().Hang(false);
  ASSERT_TRUE(t.ArriveAndReadPlate());
  ASSERT_TRUE(t.TicketAndBarrierUp()) << t.lane().Output();
  EXPECT_EQ(t.lane().printer().JobCount(), 1u);
}

// An LPR request that fails without an outcome code shows the help alert at once.
TEST(LaneSoundness, LprRequestFailingFastShowsTheHelpAlert) {
  EntryLane t({}, 5);
  t.cloud().Queue("POST", kCheckLprInPath, Reply{200, "", "application/json", 0, true});
  ASSERT_TRUE(t.Start());
  const size_t mark = t.Mark();
  t.field().VehicleArrive();
  ASSERT_TRUE(t.cloud().WaitForCount(kCheckLprInPath, 1, 5s));
  ASSERT_TRUE(t.WaitForScreenSince(mark, std::string("alert 911 ") + kPressHelp, 2s)) << t.lane().Output();
  EXPECT_EQ(t.ScreensSince(mark),
            (std::vector<std::string>{std::string("wait ") + kReadingPlate, std::string("alert 911 ") + kPressHelp}));
}

// A stop signal during a relay pulse: every relay released, one line, gone in time.
TEST(LaneSoundness, StopSignalReleasesEveryRelay) {
  struct Case {
    const char* name;
    int sig;
    bool lock;  // the open pulse at start-up; else the close pulse behind a vehicle
  };
  const Case cases[] = {{"SIGTERM during the open pulse", SIGTERM, true},
                        {"SIGINT during the close pulse", SIGINT, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryLane t({{"relay_open_duration", "6000"},
                 {"relay_close_duration", "6000"},
                 {"gate_lock_state", c.lock ? "lock" : "unlock"}});
    t.field().SetTravelTime(200ms);
    ASSERT_TRUE(t.Start());
    if (c.lock) {
      ASSERT_TRUE(Eventually([&] { return t.field().Relay(1); }, 5s));
    } else {
      t.field().ForceBarrierUp();
      ASSERT_TRUE(Eventually([&] { return t.field().LampGreen(); }, 5s));
      t.field().SetLoop2(true);
      std::this_thread::sleep_for(700ms);
      t.field().SetLoop2(false);
      ASSERT_TRUE(Eventually([&] { return t.field().Relay(2); }, 5s)) << t.lane().Output();
    }
    ASSERT_EQ(::kill(t.lane().pid(), c.sig), 0);
    auto status = t.lane().WaitExit(2s);
    ASSERT_TRUE(status.has_value()) << "still running 2 s after the signal";
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(Eventually([&] {
      for (int r = 1; r <= 5; ++r) {
        if (t.field().Relay(r)) return false;
      }
      return true;
    }, 500ms)) << "a relay stayed energised";
    const std::string line = std::string(c.sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                             " received: every relay released; stopping";
    EXPECT_EQ(t.lane().CountOutput(line), 1u) << t.lane().Output();
    EXPECT_EQ(t.lane().CountOutput(" received: "), 1u);
  }
}

// Standard output full (the journal does not read): the lane does not wait on it; the
// lamp still follows every limit switch edge.
TEST(LaneSoundness, BlockedStandardOutputDoesNotHoldTheLane) {
  EntryLane t({}, 3, [](LaneOptions& o) { o.stdout_pipe_bytes = 4096; });
  t.field().SetTravelTime(200ms);
  t.lane().PauseOutput(true);
  ASSERT_TRUE(Ready(t.lane(), t.display()));
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    t.field().ForceBarrierUp();
    ASSERT_TRUE(Eventually([&] { return t.field().CountEvents("[sim barrier] up") >= static_cast<size_t>(i); }, 3s));
    EXPECT_TRUE(Eventually([&] { return t.field().LampGreen(); }, 1s));
    t.field().ForceBarrierDown();
    ASSERT_TRUE(Eventually([&] { return t.field().CountEvents("[sim barrier] down") >= static_cast<size_t>(i); }, 3s));
    EXPECT_TRUE(Eventually([&] { return !t.field().LampGreen(); }, 1s));
  }
  EXPECT_GE(t.lane().PendingOutputBytes(), 3000u) << "the pipe was full all along";
  t.lane().PauseOutput(false);
  EXPECT_TRUE(t.lane().WaitForOutput("limit top fall", 5s));
  EXPECT_FALSE(t.lane().WaitExit(0ms).has_value());
}

// Nobody reads standard output any more: the process lives on and serves the lane.
TEST(LaneSoundness, ClosedStandardOutputDoesNotEndTheProcess) {
  EntryLane t({}, 3, [](LaneOptions& o) { o.stdout_closed = true; });
  ASSERT_TRUE(Ready(t.lane(), t.display()));
  const size_t mark = t.Mark();
  t.field().VehicleArrive();
  ASSERT_TRUE(t.WaitForScreenSince(mark, std::string("alert 111 ") + kPlateMessage111, 10s));
  EXPECT_FALSE(t.lane().WaitExit(0ms).has_value());
}

// What is there at start-up is taken as it is: a vehicle on loop 1 starts its cycle, and
// a barrier that is down counts as closed, so lifting it by hand calls for help.
TEST(LaneSoundness, VehicleAndBarrierAtStartUp) {
  EntryLane t;
  t.field().SetLoop1(true);
  ASSERT_TRUE(t.lane().StartController());
  ASSERT_TRUE(t.cloud().WaitForCount(kCheckLprInPath, 1, 20s)) << t.lane().Output();
  ASSERT_TRUE(t.display().WaitForScreen("alert", 10s, [](const DisplayScreen& s) {
    return s.Text("custom_code") == "111";
  })) << t.lane().Output();
  EXPECT_EQ(t.lane().CountOutput("too many loop 1 fall detection"), 0u);
  EXPECT_EQ(t.lane().CountOutput("limit down bouncing"), 0u);

  std::this_thread::sleep_for(1200ms);  // past the first second of polling
  t.field().ForceBarrierUp();
  ASSERT_TRUE(t.lane().WaitForOutput("limit down rise, last gate position: closed", 5s)) << t.lane().Output();
  EXPECT_TRUE(t.cloud().WaitFor([](const auto& reqs) {
    return std::any_of(reqs.begin(), reqs.end(), [](const RecordedRequest& r) {
      return r.path == kAskHelpPath && r.Field("type") == "emergency_gateforcedopen";
    });
  }, 5s)) << t.lane().Output();
}

// The lock state is in place before the inputs are polled: a vehicle leaving loop 2
// while start-up still waits on a slow help request closes the barrier as usual.
TEST(LaneSoundness, LockStateIsKnownBeforePolling) {
  EntryLane t({}, 10, [](LaneOptions& o) { o.sound_card = false; });
  t.cloud().Route("POST", kAskHelpPath, [](const RecordedRequest&) { return Slow(CloudReply(200), 5000); });
  ASSERT_TRUE(t.lane().StartController());
  ASSERT_TRUE(t.lane().WaitForOutput("RPI pin begun", 20s)) << t.lane().Output();
  std::this_thread::sleep_for(1500ms);  // past the first second of polling
  t.field().SetLoop2(true);
  std::this_thread::sleep_for(700ms);
  t.field().SetLoop2(false);
  ASSERT_TRUE(t.lane().WaitForOutput("loop 2 released", 3s)) << t.lane().Output();
  EXPECT_TRUE(t.lane().WaitForOutput("Close gate.", 3s)) << t.lane().Output();
  EXPECT_EQ(t.lane().CountOutput("invalid gate lock state"), 0u);
  EXPECT_EQ(t.lane().CountOutput("Help sent. ask type: emergency_speakerdisconnected"), 0u)
      << "start-up was still waiting";
}

// The day's log file takes nothing (disk full): one console line with the system's error
// text for the whole process, while every logger goes on writing to the console.
TEST(LaneSoundness, FullDiskIsReportedOnce) {
  EntryLane t;
  char day[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&now));
  const std::filesystem::path logs = std::filesystem::path(t.lane().workdir()) / "log_files";
  std::filesystem::create_directories(logs);
  std::filesystem::create_symlink("/dev/full", logs / (std::string(day) + ":G01.txt"));
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  EXPECT_EQ(t.lane().CountOutput("No space left on device"), 1u) << t.lane().Output();
  EXPECT_EQ(t.lane().CountOutput("Error writing log file ./log_files/" + std::string(day) + ":G01.txt"), 1u);
}

// The site bridge is down: one line naming it for the whole outage.
TEST(LaneSoundness, BridgeDownIsLoggedOncePerOutage) {
  // The connectivity check answers (any answer counts); the bridge is down.
  FakeHttpServer connectivity;
  connectivity.Start();
  EntryLane t({}, 3,
              [&](LaneOptions& o) { o.env["ZIVARAR_CONNECTIVITY_URL"] = connectivity.url() + "/generate_204"; });
  t.lane().bridge.Stop();
  ASSERT_TRUE(t.Start());
  for (int i = 0; i < 4; ++i) {
    t.field().PressHelp();  // no vehicle: an input change, so an indicator report
    std::this_thread::sleep_for(500ms);
  }
  const std::string line = "bridge " + t.lane().endpoints().bridge_url + " does not take log entries";
  ASSERT_TRUE(t.lane().WaitForOutput(line, 5s)) << t.lane().Output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(t.lane().CountOutput(line), 1u) << t.lane().Output();
}

// A companion unit whose start hangs holds start-up at most 10 s, and that is logged.
TEST(LaneSoundness, HangingUnitStartIsBounded) {
  EntryLane t;
  const std::string bin = t.lane().workdir() + "/bin/systemctl";
  std::ofstream(bin, std::ios::trunc) << "#!/bin/sh\nexec sleep 60\n";
  ASSERT_TRUE(t.lane().StartController());
  ASSERT_TRUE(t.lane().WaitForOutput(
      "nfc.service: systemctl start nfc.service did not end within 10000 ms and was stopped", 20s))
      << t.lane().Output();
  EXPECT_TRUE(t.display().WaitForScreen("standby", 10s));
  EXPECT_TRUE(t.lane().WaitForOutput("Logger server begin", 10s)) << t.lane().Output();
}

}  // namespace
}  // namespace zivarar::sim
