#include "lane/cycle_machine.h"

#include <algorithm>

namespace zivarar::control {

namespace {

using logger::Level;
using Kind = CycleAction::Kind;

CycleAction Log(Level level, std::string text) {
  CycleAction a;
  a.kind = Kind::kLog;
  a.level = level;
  a.text = std::move(text);
  return a;
}

CycleAction Run(CycleWork work, CycleGuard guard, uint64_t epoch, bool ends) {
  CycleAction a;
  a.kind = Kind::kRun;
  a.work = work;
  a.guard = guard;
  a.epoch = epoch;
  a.ends = ends;
  return a;
}

CycleAction Of(Kind kind) {
  CycleAction a;
  a.kind = kind;
  return a;
}

CycleAction Track(int step) {
  CycleAction a = Of(Kind::kTrack);
  a.step = step;
  return a;
}

CycleAction Position(const char* position) {
  CycleAction a = Of(Kind::kGatePosition);
  a.text = position;
  return a;
}

}  // namespace

bool CycleMachine::Claim(CycleGuard g) {
  bool& b = busy_[static_cast<size_t>(g)];
  if (b) return false;
  b = true;
  return true;
}

void CycleMachine::Free(CycleGuard g, uint64_t epoch) {
  if (g != CycleGuard::kNone && epoch == epoch_) busy_[static_cast<size_t>(g)] = false;
}

void CycleMachine::Handle(CycleEvent e, const CycleInput& in, std::vector<CycleAction>& out) {
  const CycleFacts& f = in.facts;
  switch (e) {
    case CycleEvent::kLoop1Fall:
      if (!Claim(CycleGuard::kLoop1Fall)) {
        out.push_back(Log(Level::kWarn, "loop 1 fall in processing"));
        break;
      }
      if (f.holdUntilClosed && !f.barrierDown) {
        out.push_back(Log(Level::kWarn, "barier not closed"));
        Free(CycleGuard::kLoop1Fall, epoch_);
        break;
      } else {
        CycleAction a = Of(Kind::kLprDelay);
        a.guard = CycleGuard::kLoop1Fall;
        a.epoch = epoch_;
        a.ms = std::max<int64_t>(0, f.checkLprDelayMs);
        out.push_back(a);
      }
      break;
    case CycleEvent::kLprDelayOver:
      // The check starts even when the lane was reset meanwhile: the vehicle still on
      // loop 1 is the one the reset waits for.
      if (!f.loop1Occupied) {
        out.push_back(Log(Level::kWarn, "loop 1 bouncing detected"));
        Free(in.guard, in.epoch);
      } else if (f.lprChecked) {
        out.push_back(Log(Level::kWarn, "LPR has been checked, reset gate to retry the transaction"));
        Free(in.guard, in.epoch);
      } else {
        out.push_back(Run(CycleWork::kStartCycle, in.guard, in.epoch, true));
      }
      break;
    case CycleEvent::kLoop1Rise:
      if (!Claim(CycleGuard::kLoop1Rise)) {
        out.push_back(Log(Level::kWarn, "loop 1 rise in processing"));
        break;
      }
      if (f.transactionSuccess) {
        out.push_back(Run(CycleWork::kGateResponse, CycleGuard::kLoop1Rise, epoch_, true));
      } else {
        if (f.lprStarted) out.push_back(Of(Kind::kCountLeftWithoutPassing));
        out.push_back(Run(CycleWork::kResetLane, CycleGuard::kLoop1Rise, epoch_, true));
      }
      break;
    case CycleEvent::kLoop2Fall:
      out.push_back(Track(4));
      break;
    case CycleEvent::kLoop2Rise:
      out.push_back(Track(5));  // sends the summary and closes the cycle's tracking
      out.push_back(Of(Kind::kClearTicketRecord));
      if (f.lockState == "lock") {
        out.push_back(Log(Level::kWarn, "gate in lock state"));
      } else if (f.lockState == "unlock") {
        out.push_back(Run(CycleWork::kCloseGate, CycleGuard::kNone, 0, false));
      } else {
        out.push_back(Log(Level::kError, f.lockState + " is invalid gate lock state"));
      }
      break;
    case CycleEvent::kLimitTopFall:
      out.push_back(Run(CycleWork::kWatchOpenBarrier, CycleGuard::kNone, 0, false));
      out.push_back(Position("opened"));
      out.push_back(Track(3));
      break;
    case CycleEvent::kLimitTopRise:
      break;
    case CycleEvent::kLimitDownFall:
      out.push_back(Position("closed"));
      out.push_back(Run(CycleWork::kBarrierClosed, CycleGuard::kNone, 0, true));
      break;
    case CycleEvent::kLimitDownRise:
      out.push_back(Log(Level::kInfo, "limit down rise, last gate position: " + f.gatePosition));
      if (f.gatePosition != "opening") out.push_back(Run(CycleWork::kForcedOpenAlert, CycleGuard::kNone, 0, false));
      break;
    case CycleEvent::kTicketPress:
      ticketRunning_ = true;
      out.push_back(Run(CycleWork::kTicket, CycleGuard::kNone, 0, true));
      break;
    case CycleEvent::kHelpPress:
      out.push_back(Run(CycleWork::kHelp, CycleGuard::kNone, 0, true));
      break;
    case CycleEvent::kWorkDone:
      Free(in.guard, in.epoch);
      break;
    case CycleEvent::kReset:
      busy_ = {};
      ++epoch_;
      break;
    case CycleEvent::kTicketDone:
    case CycleEvent::kReleaseHeld:
      break;  // taken in Step
  }
}

void CycleMachine::ReleaseNext(std::vector<CycleAction>& out) {
  if (held_.empty() || ticketRunning_ || releaseDue_) return;
  // Spaced from the event released before as they were seen; a ticket press (and the
  // first event after a ticket handling) goes at once.
  int64_t ms = 0;
  const Held& next = held_.front();
  if (next.event != CycleEvent::kTicketPress && lastReleasedMs_ && next.seenMs > *lastReleasedMs_) {
    ms = std::min(next.seenMs - *lastReleasedMs_, kMaxHeldSpacingMs);
  }
  CycleAction a = Of(Kind::kReleaseHeldAfter);
  a.ms = ms;
  out.push_back(a);
  releaseDue_ = true;
}

std::vector<CycleAction> CycleMachine::Step(const CycleInput& in) {
  std::vector<CycleAction> out;
  switch (in.event) {
    case CycleEvent::kLoop1Fall:
    case CycleEvent::kLoop1Rise:
    case CycleEvent::kLoop2Fall:
    case CycleEvent::kLoop2Rise:
    case CycleEvent::kLimitTopFall:
    case CycleEvent::kLimitTopRise:
    case CycleEvent::kLimitDownFall:
    case CycleEvent::kLimitDownRise:
      if (ticketRunning_ || !held_.empty()) {
        held_.push_back({in.event, in.seenMs});
      } else {
        Handle(in.event, in, out);
      }
      break;
    case CycleEvent::kTicketPress:
      if (ticketRunning_ || ticketQueued_) {
        out.push_back(Log(Level::kError, "ticket button handling still in progress"));
      } else if (!held_.empty()) {
        held_.push_back({in.event, in.seenMs});
        ticketQueued_ = true;
      } else {
        Handle(in.event, in, out);
      }
      break;
    case CycleEvent::kTicketDone:
      ticketRunning_ = false;
      lastReleasedMs_.reset();
      out.push_back(Of(Kind::kTicketHandled));
      ReleaseNext(out);
      break;
    case CycleEvent::kReleaseHeld: {
      releaseDue_ = false;
      if (held_.empty()) break;
      const Held h = held_.front();
      held_.pop_front();
      if (h.event == CycleEvent::kTicketPress) {
        ticketQueued_ = false;
      } else {
        lastReleasedMs_ = h.seenMs;
      }
      Handle(h.event, in, out);
      ReleaseNext(out);
      break;
    }
    default:
      Handle(in.event, in, out);
      break;
  }
  return out;
}

}  // namespace zivarar::control
