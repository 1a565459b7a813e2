// What the service manager hears of the lane: READY once, a STATUS line, and WATCHDOG
// pings only while the input poller samples; the notify socket's environment.
#include "app/service_watchdog.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "devices/gpio_handler.h"
#include "field.h"
#include "register_file.h"
#include "support/log_capture.h"
#include "support/notify_socket.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
using zivarar::testing::LogCapture;
using zivarar::testing::NotifySocket;
using zivarar::testing::ScopedEnv;
using zivarar::testing::TempDir;

// Checks the watchdog from its wording up to the datagrams it sends. Tables first pin down how a
// LaneStatus becomes the alive verdict, the status line and the ping period, then how the notifier
// takes its settings from the environment. The last test joins the parts: a polling GPIO handler
// supplies the time of its last sample, the watchdog's callback turns that into an age in a
// LaneStatus, and a local socket receives the result. Its steps depend on order: a first sample,
// Ready, the poller held, the poller released.
TEST(LaneStatusText, SaysWhatATechnicianNeeds) {
  const TimePoint at = Clock::now();
  const std::string when = FormatLocal(at, "%Y-%m-%d %H:%M:%S");
  struct Case {
    const char* name;
    LaneStatus s;
    bool alive;
    std::string text;
  } cases[] = {
      {"serving", {"G01", "in", at, true, 100ms, ""}, true, "lane G01 (in): serving; last vehicle " + when + "; cloud reachable"},
      {"no vehicle yet, cloud down", {"G02", "out", std::nullopt, false, 0ms, ""}, true,
       "lane G02 (out): serving; last vehicle none yet; cloud unreachable"},
      {"poller at the limit", {"G01", "in", std::nullopt, true, kPollerSilence, ""}, true,
       "lane G01 (in): serving; last vehicle none yet; cloud reachable"},
      {"poller silent", {"G01", "in", std::nullopt, true, 12500ms, ""}, false,
       "lane G01 (in): input poller silent for 12 s; last vehicle none yet; cloud reachable"},
      {"poller not started", {"G01", "in", std::nullopt, true, std::nullopt, ""}, false,
       "lane G01 (in): input poller not started; last vehicle none yet; cloud reachable"},
      {"ending for a lost device", {"G01", "in", at, true, 100ms, "printer lost: the lane ends in 30 s"}, true,
       "lane G01 (in): printer lost: the lane ends in 30 s"},
  };
  // An age equal to kPollerSilence still counts as alive. Seconds are cut, not rounded, so 12500
  // ms reads as 12 s. An ending text replaces everything after the lane's name and direction, the
  // cloud state included.
  for (const auto& c : cases) {
    EXPECT_EQ(PollerAlive(c.s), c.alive) << c.name;
    EXPECT_EQ(StatusText(c.s), c.text) << c.name;
  }
  // The period is a third of the interval in whole milliseconds, capped at 5 s: 10 s gives 3333
  // ms, while 60 s would give 20 s and is cut to 5000 ms. Without an interval it is 5 s as well.
  EXPECT_EQ(ServiceWatchdog::Period(0us), 5000ms);
  EXPECT_EQ(ServiceWatchdog::Period(10s), 3333ms);
  EXPECT_EQ(ServiceWatchdog::Period(60s), 5000ms);
}

TEST(ServiceNotifierEnvironment, ReadOnceAndTakenAwayFromChildren) {
  struct Case {
    const char* name;
    const char* socket;
    const char* usec;
    // An empty pid leaves WATCHDOG_PID unset, which is a different case from naming another
    // process.
    std::string pid;
    bool enabled;
    std::chrono::microseconds watchdog;
  } cases[] = {
      {"socket and watchdog", "/run/user/1000/systemd/notify", "10000000", "", true, 10s},
      {"watchdog for this process", "@notify", "5000000", std::to_string(::getpid()), true, 5s},
      {"watchdog for another process", "@notify", "5000000", "1", true, 0s},
      {"no watchdog", "/run/notify", nullptr, "", true, 0s},
      {"bad interval", "/run/notify", "ten", "", true, 0s},
      {"no socket", nullptr, nullptr, "", false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each row from a bare environment, so that variables inherited from the test's own
    // runner cannot decide the result.
    for (const char* k : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(k);
    if (c.socket) ::setenv("NOTIFY_SOCKET", c.socket, 1);
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    ServiceNotifier n = ServiceNotifier::FromEnvironment();
    EXPECT_EQ(n.Enabled(), c.enabled);
    // The interval counts only if WATCHDOG_PID is unset or names this process. Another pid or a
    // non-numeric interval gives 0, yet the notifier stays enabled.
    EXPECT_EQ(n.WatchdogInterval(), c.watchdog);
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  }
  EXPECT_TRUE(ServiceNotifier().Send("READY=1").ok()) << "without a socket nothing is sent";
  EXPECT_FALSE(ServiceNotifier("/nonexistent/notify", 0us).Send("READY=1").ok());
}

// The real GPIO handler on a register file: a poller held inside a handler it runs
// itself gets no watchdog ping, and pings resume once it samples again.
TEST(ServiceWatchdogRun, PingsOnlyWhileTheInputPollerSamples) {
  TempDir dir;
  LogCapture logs;
  sim::RegisterFile file(dir.File("gpio.mem"));
  ASSERT_TRUE(file.ok());
  auto regs = gpio::Registers::MapFile(file.path());
  ASSERT_TRUE(regs.ok()) << regs.error().text();
  const api::Pinout pin = sim::PinoutOf();
  auto h = gpio::GpioHandler::NewGpioHandlerWith(pin, regs.value());

  // Loop 1's change runs on the polling thread: holding it there holds the poller.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. While it is false the callback passes straight through.
  bool hold = false;
  h->onLoop1Change = [&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return !hold; });
  };
  h->Start();

  NotifySocket sm(dir.File("notify"));
  ASSERT_TRUE(sm.ok());
  // By the rule of a third, 600 ms means a ping about every 200 ms, which keeps the waits below
  // short.
  ServiceWatchdog w(ServiceNotifier(sm.path(), 600ms), [&] {
    LaneStatus s{"G01", "in", std::nullopt, true, std::nullopt, ""};
    // Without a sample the age stays empty, which reads as "not started" and not as silence.
    if (auto t = h->LastSampleTime()) s.pollerAge = gpio::SteadyClock::now() - *t;
    return s;
  });
  // Ready must come after the first sample, or the first status line would say that the poller has
  // not started.
  ASSERT_TRUE(testing::Eventually([&] { return h->LastSampleTime().has_value(); }, 5s));
  w.Ready();
  auto first = sm.Receive(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "READY=1\nSTATUS=lane G01 (in): serving; last vehicle none yet; cloud reachable");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sm.ReceiveWith("WATCHDOG=1", 5s)) << "ping " << i;

  {
    // Set before the input changes; the other way round, the callback could run through before it
    // sees the hold.
    std::lock_guard<std::mutex> lk(mu);
    hold = true;
  }
  file.SetActive(17, true);
  ASSERT_TRUE(sm.ReceiveWith("STATUS=lane G01 (in): input poller silent for", 15s));
  EXPECT_TRUE(logs.Has("input poller has not sampled for over 2 s; watchdog pings withheld"));
  // While it stays held: status lines at most, never a ping.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  // 1.5 s spans about seven ping periods, so a ping that was not withheld would show up here.
  while (std::chrono::steady_clock::now() < until) {
    if (auto d = sm.Receive(100ms)) {
      EXPECT_EQ(d->find("WATCHDOG=1"), std::string::npos) << *d;
    }
  }

  {
    std::lock_guard<std::mutex> lk(mu);
    hold = false;
  }
  // The poller sleeps in cv.wait, so clearing the flag alone would not wake it.
  cv.notify_all();
  auto back = sm.ReceiveWith("WATCHDOG=1", 10s);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(logs.Has("input poller samples again; watchdog pings resumed"));
  // The loop callback refers to mu, cv and hold, which are destroyed before h; polling has to end
  // while they still exist.
  h->Stop();
}

}  // namespace
}  // namespace zivarar::control
