/*
 * Raises and lowers the barrier and asks for help when it does not arrive. openGate and closeGate
 * take a new number from the lane's barrierCommand and hand it to background watches, which
 * compare it with the current number to learn whether a newer command has replaced theirs. The
 * watches poll the switches, so they depend on no switch event. Help requests copy the transaction
 * under its lock and call the API client after releasing it.
 */
#include "lane/barrier.h"

#include <functional>
#include <thread>

#include "net/utils.h"
#include "base/task.h"
#include "lane/lane.h"
#include "base/control_log.h"
#include "devices/gpio_handler.h"

namespace zivarar::control {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Starts a barrier watch, counted while it runs.
void SpawnCounted(Lane* c, std::function<void()> fn) { c->barrierTasks.Start("barrier-watch", std::move(fn)); }

// Watches until atEnd() holds; one help request of helpType after the time-out. Ends
// quietly once a newer command than `command` was given, and after the watch limit.
void Verify(Lane* c, uint64_t command, const char* what, bool (gpio::GpioHandler::*atEnd)() const,
            const char* failLog, const char* helpType, const char* doneLog) {
  // The timing is copied once, so a watch keeps the same limits throughout. With the defaults,
  // help is asked at the first look 10 s or more after the start, and the watch gives up at 300 s.
  const BarrierTiming timing = c->barrierTiming;
  const auto start = SteadyClock::now();
  BarrierWatch w{start + timing.verifyTimeout};
  for (;;) {
    const bool there = ((*c->gpioHandler).*atEnd)();
    // Arrival goes first: a barrier already at its end position counts as done even if a newer
    // command exists.
    if (!there && c->barrierCommand.load() != command) {
      Log().Infof("barrier %s watch ended: a newer barrier command was given", what);
      return;
    }
    const auto now = SteadyClock::now();
    switch (w.Next(there, now)) {
      case BarrierWatch::Step::kDone:
        Log().Info(doneLog);
        return;
      case BarrierWatch::Step::kHelp:
        Log().Error(failLog);
        // No sleep follows the request. The loop looks again at once, and since w.helped is now
        // set, later looks give only kDone or kWait.
        SendTransactionHelp(*c, helpType);
        break;
      case BarrierWatch::Step::kWait:
        if (now - start >= timing.watchLimit) {
          Log().Errorf("barrier %s watch ended: not there after %d s", what,
                       std::chrono::duration_cast<std::chrono::seconds>(timing.watchLimit).count());
          return;
        }
        std::this_thread::sleep_for(timing.poll);
        break;
    }
  }
}

}  // namespace

Error AskTransactionHelp(Lane& c, const std::string& type) {
  std::string plate, ticket, trx;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    plate = c.transaction.LicensePlate;
    ticket = c.transaction.TicketId;
    trx = c.transaction.TransactionId;
  }
  const api::Gate gate = c.gate();
  const api::HelpText text = api::HelpTextFor(type, gate.Name, gate.LocationName);
  return c.apiClient->AskHelp(gate.GateID, type, text.title, text.message, plate, ticket, trx,
                              api::GetTimeStr());
}

Error AskDeviceHelp(Lane& c, const std::string& type) {
  const api::Gate gate = c.gate();
  const api::HelpText text = api::HelpTextFor(type, gate.Name, gate.LocationName);
  return c.apiClient->AskHelp(gate.GateID, type, text.title, text.message, "", "", "", api::GetTimeStr());
}

bool SendTransactionHelp(Lane& c, const std::string& type) {
  if (AskTransactionHelp(c, type)) {
    Log().Errorf("Help sent. ask type: %s status: %s", type, "failed");
    return false;
  }
  Log().Infof("Help sent. ask type: %s status: %s", type, "success");
  return true;
}

void openGate(Lane& c) {
  // The new number comes first, so the watches of an earlier close find themselves replaced before
  // the relay is pulsed. The position must read "opening" before the barrier leaves the bottom
  // switch, because limitDownRiseHandler raises the forced-open alert for any other value.
  const uint64_t command = ++c.barrierCommand;
  c.flag.SetGatePosition("opening");
  c.gpioHandler->OpenGate();
  Lane* cp = &c;
  SpawnCounted(cp, [cp, command] {
    Verify(cp, command, "open", &gpio::GpioHandler::GetLimitUpState, "fail to open gate", "emergency_failgateopen",
           "gate opened");
  });
}

void closeGate(Lane& c) {
  c.gpioHandler->CloseGate();
  c.flag.SetGatePosition("closing");
  const uint64_t command = ++c.barrierCommand;
  Lane* cp = &c;
  SpawnCounted(cp, [cp, command] {
    Verify(cp, command, "close", &gpio::GpioHandler::GetLimitDownState, "fail to close gate", "emergency_failclosegate",
           "gate closed");
  });
  // The second watch looks at loop 2 until the bottom switch is reached. If loop 2 becomes
  // occupied first, it calls openGate, whose new number also ends the close verification, so no
  // close failure is reported for that command.
  SpawnCounted(cp, [cp, command] {
    const BarrierTiming timing = cp->barrierTiming;
    const auto limit = SteadyClock::now() + timing.watchLimit;
    while (!cp->gpioHandler->GetLoop2State()) {
      if (cp->gpioHandler->GetLimitDownState()) return;
      // Superseded (the barrier was told otherwise) or never coming down: no more to guard.
      if (cp->barrierCommand.load() != command || SteadyClock::now() >= limit) return;
      std::this_thread::sleep_for(timing.poll);
    }
    // Tested again because an occupied loop 2 leaves the loop above without passing its command
    // check.
    if (cp->barrierCommand.load() != command) return;
    Log().Error("loop 2 redetected while closing gate");
    SpawnCounted(cp, [cp] { openGate(*cp); });
  });
}

void closeGateHelp(Lane& c, int64_t maxDuration) {
  const BarrierTiming timing = c.barrierTiming;
  const auto start = SteadyClock::now();
  const std::string type = "emergency_closegate";
  std::string lpr, ticket, trx, inDate;
  {
    // Copied when the watch starts, so a request sent much later still carries this vehicle's data
    // even if the lane's transaction has changed since.
    std::lock_guard<config::Transaction> lk(c.transaction);
    ticket = c.transaction.TicketId;
    trx = c.transaction.TransactionId;
    lpr = c.transaction.LprData;
    inDate = c.transaction.InDateLocal;
  }
  const api::Gate gate = c.gate();
  const api::HelpText text = api::HelpTextFor(type, gate.Name, gate.LocationName);
  // Counted from entry: maxDuration 30 with the default unit gives 30 s, and 0 asks for help at
  // the first look unless the barrier is down or the lane locked.
  const auto limit = start + maxDuration * timing.helpUnit;
  for (;;) {
    if (c.gpioHandler->GetLimitDownState()) return;
    if (c.flag.GetGateLockState() == "lock") {
      Log().Info("gate in lock state: the barrier stays up, no open-too-long watch");
      return;
    }
    if (SteadyClock::now() >= limit) break;
    std::this_thread::sleep_for(timing.poll);
  }
  if (Error err = c.apiClient->AskHelp(gate.GateID, type, text.title, text.message, lpr, ticket, trx, inDate)) {
    Log().Error("failed to ask help closing gate");
    return;
  }
  Log().Info("ask help closing gate success");
}

}  // namespace zivarar::control
