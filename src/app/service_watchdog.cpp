/*
 * Turns a snapshot of the lane into one status line and reports it to the service manager from a
 * background thread. Ready() sends the first status together with READY=1 and then starts the
 * loop. Each turn of Run() takes a fresh snapshot through the callback, pings only while the input
 * poller samples, and adds the status text only when it differs from the last one.
 */
#include "app/service_watchdog.h"

#include <algorithm>

#include "base/task.h"
#include "base/control_log.h"

namespace zivarar::control {

// Exactly 2 s of silence still counts as alive; a poller with no sample yet does not.
bool PollerAlive(const LaneStatus& s) { return s.pollerAge && *s.pollerAge <= kPollerSilence; }

std::string StatusText(const LaneStatus& s) {
  std::string text = "lane " + s.gateId + " (" + s.type + "): ";
  // A set ending replaces the poller, vehicle and cloud parts altogether.
  if (!s.ending.empty()) return text + s.ending;
  if (PollerAlive(s)) {
    text += "serving";
  } else if (!s.pollerAge) {
    text += "input poller not started";
  } else {
    // Whole seconds, cut off: 3.9 s reads "3 s". The text changes as the silence grows, so Run()
    // sends it again.
    text += "input poller silent for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*s.pollerAge).count()) + " s";
  }
  text += "; last vehicle ";
  text += s.lastVehicle ? FormatLocal(*s.lastVehicle, "%Y-%m-%d %H:%M:%S") : "none yet";
  text += s.cloudReachable ? "; cloud reachable" : "; cloud unreachable";
  return text;
}

ServiceWatchdog::ServiceWatchdog(ServiceNotifier notifier, std::function<LaneStatus()> status)
    : notifier_(std::move(notifier)), status_(std::move(status)) {}

// thread_ is the last member and so is destroyed first: the loop has ended before the notifier_
// and status_ it uses go.
ServiceWatchdog::~ServiceWatchdog() = default;  // the jthread stops and joins the loop

std::chrono::milliseconds ServiceWatchdog::Period(std::chrono::microseconds watchdog) {
  constexpr std::chrono::milliseconds kMax{5000};
  if (watchdog.count() <= 0) return kMax;
  // 6 s gives 2 s; 30 s would give 10 s and is held to 5 s. The lower bound keeps a tiny interval
  // from rounding to a wait of 0 ms.
  return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 3),
                    std::chrono::milliseconds(1), kMax);
}

void ServiceWatchdog::Ready() {
  // The joinable test makes a second call do nothing; assigning a new jthread would stop and join
  // the running loop.
  if (!notifier_.Enabled() || thread_.joinable()) return;
  const LaneStatus s = status_();
  if (Error err = notifier_.Send("READY=1\nSTATUS=" + StatusText(s))) Log().Warn(err.text());
  thread_ = std::jthread([this](std::stop_token st) {
    SetThreadName("watchdog");
    Run(st);
  });
}

void ServiceWatchdog::Run(std::stop_token st) {
  const auto period = Period(notifier_.WatchdogInterval());
  std::string lastStatus;
  // Starting from true, a poller that is not alive at the first look is logged as an error at
  // once.
  bool wasAlive = true;
  bool sendFailed = false;
  while (SleepFor(st, period)) {
    const LaneStatus s = status_();
    const bool alive = PollerAlive(s);
    if (alive != wasAlive) {
      // Logged once per change: a held poller gets no watchdog ping, and the service
      // manager restarts the process once the interval has passed.
      if (alive) {
        Log().Info("input poller samples again; watchdog pings resumed");
      } else {
        Log().Error("input poller has not sampled for over 2 s; watchdog pings withheld");
      }
      wasAlive = alive;
    }
    std::string msg;
    if (alive && notifier_.WatchdogInterval().count() > 0) msg = "WATCHDOG=1\n";
    if (std::string text = StatusText(s); text != lastStatus) {
      msg += "STATUS=" + text;
      lastStatus = std::move(text);
    }
    if (msg.empty()) continue;
    Error err = notifier_.Send(msg);
    if (err && !sendFailed) Log().Warn(err.text());
    // Only the first failure of a row is logged; a send that works arms the warning again.
    sendFailed = static_cast<bool>(err);
  }
}

}  // namespace zivarar::control
