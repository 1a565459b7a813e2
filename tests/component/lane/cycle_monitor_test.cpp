// The vehicle cycle watchdog: its time-out decision, its stop reasons, and the alert.
#include "lane/cycle_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/controller_rig.h"
#include "support/log_capture.h"

namespace zivarar::control {
namespace {

using std::chrono::milliseconds;
using zivarar::testing::ControllerRig;
using zivarar::testing::Eventually;
using zivarar::testing::LogCapture;

TEST(CycleWatchDecision, TimeoutOnceAndStopFirst) {
  const auto t0 = std::chrono::steady_clock::now();
  // The deadline is fixed at construction and time is passed in, so a 60 s cycle is checked
  // without waiting.
  CycleWatch w{t0 + std::chrono::seconds(60)};
  EXPECT_EQ(w.Next(false, t0 + std::chrono::seconds(59)), CycleWatch::Step::kWait);
  // The deadline is inclusive: 59 s waits, 60 s alerts.
  EXPECT_EQ(w.Next(false, t0 + std::chrono::seconds(60)), CycleWatch::Step::kTimeout);
  EXPECT_EQ(w.Next(false, t0 + std::chrono::seconds(75)), CycleWatch::Step::kWait) << "the alert fires once";
  // The alert does not end the watch; it must still react to a stop reason afterwards.
  EXPECT_EQ(w.Next(true, t0 + std::chrono::seconds(76)), CycleWatch::Step::kStop);
  // At 100 s this watch is overdue and has a stop reason at the same time, and the stop has to
  // win.
  CycleWatch late{t0};
  EXPECT_EQ(late.Next(true, t0 + std::chrono::seconds(100)), CycleWatch::Step::kStop) << "a reason wins over the alert";
}

// A monitor with a loop 1 the test sets and an alert it counts.
struct Probe {
  // Starts as occupied, because a monitor that finds loop 1 empty stops at once. The fields are
  // atomic since the monitor uses them through its callbacks while the test thread reads and
  // writes them.
  std::atomic<bool> loop1{true};
  std::atomic<int> alerts{0};
  // Keeps the time-out that the alert was given, which tells the value of the running cycle from
  // one set later.
  std::atomic<int64_t> alertTimeout{0};
};

class Monitor : public ::testing::Test {
 protected:
  std::unique_ptr<CycleMonitor> Make(int64_t timeout_s) {
    // The callbacks hold their own reference to the probe, so it stays valid even if one of them
    // runs after the fixture has let go of it.
    auto p = probe;
    return std::make_unique<CycleMonitor>(
        timeout_s, [p] { return p->loop1.load(); },
        [p](int64_t t) {
          // Stored before the counter goes up, so a test that has seen alerts reach 1 also reads
          // the matching time-out.
          p->alertTimeout = t;
          ++p->alerts;
        });
  }
  LogCapture logs;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

TEST_F(Monitor, VehicleLeavingLoop1StopsItAtOnce) {
  auto m = Make(60);
  m->Start();
  EXPECT_TRUE(m->IsRunning());
  ASSERT_TRUE(logs.WaitFor("generate cycle monitor", milliseconds(1000)));
  // Changed before the notification, which carries no value: the monitor asks its loop 1 callback
  // for the state.
  probe->loop1 = false;
  m->NotifyInput();
  ASSERT_TRUE(Eventually([&] { return !m->IsRunning(); }, milliseconds(500)));
  EXPECT_TRUE(logs.Has("cycle monitor stopped because loop 1 no vehicle"));
  EXPECT_EQ(probe->alerts.load(), 0);
}

TEST_F(Monitor, FinishStopsItAndASecondStopWarns) {
  auto m = Make(60);
  m->Start();
  m->Stop("finish");
  // Stop only requests the end, so the test polls for it. The second Stop below must meet a
  // monitor that has already ended.
  ASSERT_TRUE(Eventually([&] { return !m->IsRunning(); }, milliseconds(1000)));
  EXPECT_TRUE(logs.Has("stopping cycle monitor with: finish"));
  EXPECT_TRUE(logs.Has("cycle monitor stopped because finish"));
  m->Stop("finish");
  EXPECT_TRUE(logs.Has("[WARN ] [CONTROL]: try to stop monitor, but there is no cycle monitor running"));
  EXPECT_EQ(probe->alerts.load(), 0);
}

TEST_F(Monitor, TimeoutAlertsOnceAndWatchesOn) {
  // The monitor works with real time, so the shortest whole second keeps the test quick.
  auto m = Make(1);
  m->Start();
  ASSERT_TRUE(Eventually([&] { return probe->alerts.load() == 1; }, milliseconds(3000)));
  EXPECT_EQ(probe->alertTimeout.load(), 1);
  std::this_thread::sleep_for(milliseconds(500));
  // Loop 1 is still occupied and nobody has called Stop, so the watch goes on without a second
  // alert.
  EXPECT_TRUE(m->IsRunning());
  EXPECT_EQ(probe->alerts.load(), 1);
  m->Stop("reset");
  EXPECT_TRUE(Eventually([&] { return !m->IsRunning(); }, milliseconds(1000)));
}

TEST_F(Monitor, StartWhileRunningRegenerates) {
  auto m = Make(60);
  m->Start();
  ASSERT_TRUE(logs.WaitFor("generate cycle monitor", milliseconds(1000)));
  m->Start();
  // The last argument asks for two such lines, as the first Start has already left one.
  ASSERT_TRUE(logs.WaitFor("generate cycle monitor", milliseconds(1000), 2));
  long stopped = logs.IndexOf("cycle monitor stopped because regenerate");
  ASSERT_GE(stopped, 0);
  auto lines = logs.Lines();
  long second = -1;
  for (size_t i = 0, n = 0; i < lines.size(); ++i) {
    // The text searched for is also part of "regenerate cycle monitor", so lines with "regenerate"
    // are skipped. The counter only moves on lines that pass both tests, and the second of them is
    // the new monitor's start. If there is none, second stays -1 and the comparison below fails.
    if (lines[i].find("generate cycle monitor") != std::string::npos && lines[i].find("regenerate") == std::string::npos &&
        ++n == 2) {
      second = static_cast<long>(i);
    }
  }
  // The old monitor has to report its end before the new one reports its start.
  EXPECT_LT(stopped, second);
  EXPECT_TRUE(m->IsRunning());
  m->Stop("finish");
  EXPECT_TRUE(Eventually([&] { return !m->IsRunning(); }, milliseconds(1000)));
}

// Starts from many tasks at once: each hand-over is one step, none blocks, and exactly
// one monitor watches afterwards.
TEST_F(Monitor, ConcurrentStartsLeaveOneMonitor) {
  auto m = Make(60);
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        m->Start();
        // Stops after j = 0, 5, 10 and 15, four per thread. The last step of each thread, j = 19,
        // is a Start without a Stop, so whatever the interleaving, a Start follows the last Stop
        // and one monitor is left running.
        if (j % 5 == 0) m->Stop("finish");
      }
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_TRUE(m->IsRunning());
  // 8 threads with 20 starts each make 160.
  ASSERT_TRUE(logs.WaitFor("generate cycle monitor", milliseconds(2000), 160));
  // Every monitor but the last one ended; each ended exactly once.
  auto generated = [&] {
    size_t n = 0;
    for (const auto& l : logs.Lines()) {
      if (l.find("generate cycle monitor") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(generated(), 160u);
  // Of the 160 monitors one is still running. The text leaves out the reason, so ends by "finish"
  // and by "regenerate" both count.
  EXPECT_EQ(logs.Count("cycle monitor stopped because"), 159u);
  m->Stop("finish");
  ASSERT_TRUE(Eventually([&] { return !m->IsRunning(); }, milliseconds(1000)));
  EXPECT_EQ(logs.Count("cycle monitor stopped because"), 160u);
}

TEST_F(Monitor, NewTimeoutAppliesFromTheNextStart) {
  auto m = Make(1);
  m->Start();
  // Given while a cycle is running. That cycle must still alert after 1 s and report 1; if the 120
  // s applied to it, the wait below would run out.
  m->SetTimeout(120);
  ASSERT_TRUE(Eventually([&] { return probe->alerts.load() == 1; }, milliseconds(3000)));
  EXPECT_EQ(probe->alertTimeout.load(), 1);
  m->Stop("finish");
  ASSERT_TRUE(Eventually([&] { return !m->IsRunning(); }, milliseconds(1000)));
  // The new value is already reported, although no cycle has used it yet.
  EXPECT_EQ(m->timeout(), 120);
}

TEST(CycleMonitorAlertRequest, SendsTheCycleHelpRequest) {
  LogCapture logs;
  ControllerRig rig(false);
  rig.SetTransaction("B 77 CM", "TCK-7", "TRX-7");
  // Called directly, without a monitor. The request is complete when the call returns, so the
  // checks need no waiting.
  CycleMonitorAlert(*rig.c, 60);
  EXPECT_TRUE(logs.Has("[WARN ] [CONTROL]: maximum cycle count monitor 60s reached. "));
  ASSERT_EQ(rig.cloud.CountTo("/api/v2/gate/ask-help"), 1u);
  auto req = rig.cloud.RequestsTo("/api/v2/gate/ask-help").at(0);
  EXPECT_EQ(req.Field("type"), "emergency_cyclemonitor");
  EXPECT_EQ(req.Field("title"), "Kendaraan berada di Pintu 1 Mall terlalu lama");
  EXPECT_EQ(req.Field("message"), "Segera menuju ke Pintu 1 Mall");
  EXPECT_EQ(req.Field("lpr_data"), "B 77 CM");
  EXPECT_EQ(req.Field("ticket_id"), "TCK-7");
  EXPECT_EQ(req.Field("transaction_id"), "TRX-7");
  EXPECT_TRUE(logs.Has("[INFO ] [CONTROL]: Help sent. ask type: emergency_cyclemonitor status: success"));

  // HTTP 200 with a code of 401 in the body counts as failed.
  rig.cloud.Queue("POST", "/api/v2/gate/ask-help", sim::Reply{200, R"({"code":401})"});
  CycleMonitorAlert(*rig.c, 60);
  EXPECT_TRUE(logs.Has("[INFO ] [CONTROL]: Help sent. ask type: emergency_cyclemonitor status: failed"));
}

TEST(CycleMonitorWiring, WatchesTheGpioLoop1) {
  LogCapture logs;
  ControllerRig rig(false);
  rig.c->cycleMonitor = NewCycleMonitor(*rig.c, 60);
  control::Controller* c = rig.c.get();
  // The callback reads cycleMonitor each time it fires, so the monitor has to be in place before
  // the GPIO handler starts.
  rig.c->gpioHandler->onLoop1Change = [c] { c->cycleMonitor->NotifyInput(); };
  rig.c->gpioHandler->Start();
  rig.field.VehicleArrive();
  // Starting the monitor before the loop is seen as occupied would end it at once with "loop 1 no
  // vehicle".
  ASSERT_TRUE(Eventually([&] { return rig.c->gpioHandler->GetLoop1State(); }, milliseconds(2000)));
  rig.c->cycleMonitor->Start();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(rig.c->cycleMonitor->IsRunning());
  // The change has to travel from the field model through the GPIO handler and onLoop1Change to
  // NotifyInput; the test makes no call to the monitor itself.
  rig.field.VehicleBackAway();
  EXPECT_TRUE(Eventually([&] { return !rig.c->cycleMonitor->IsRunning(); }, milliseconds(2000)));
  EXPECT_TRUE(logs.Has("cycle monitor stopped because loop 1 no vehicle"));
}

}  // namespace
}  // namespace zivarar::control
