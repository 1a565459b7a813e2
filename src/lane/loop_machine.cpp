/*
 * Turns each loop or limit event into an ordered list of actions, which the caller carries out.
 * The state kept between events is one busy mark for each loop 1 edge and the epoch. A fall claims
 * its mark and asks for a delay, kLprDelayOver then drops the vehicle or starts its cycle, and
 * kWorkDone frees the mark. The caller must hand back the guard and epoch it was given, or the
 * mark stays set until a reset.
 */
#include "lane/loop_machine.h"

#include <algorithm>

namespace zivarar::control {

namespace {

using logger::Level;
using Kind = LoopAction::Kind;

LoopAction Log(Level level, std::string text) {
  LoopAction a;
  a.kind = Kind::kLog;
  a.level = level;
  a.text = std::move(text);
  return a;
}

LoopAction Run(LoopWork work, LoopGuard guard, uint64_t epoch, bool ends) {
  LoopAction a;
  a.kind = Kind::kRun;
  a.work = work;
  a.guard = guard;
  a.epoch = epoch;
  a.ends = ends;
  return a;
}

LoopAction Of(Kind kind) {
  LoopAction a;
  a.kind = kind;
  return a;
}

LoopAction Track(int step) {
  LoopAction a = Of(Kind::kTrack);
  a.step = step;
  return a;
}

LoopAction Position(const char* position) {
  LoopAction a = Of(Kind::kGatePosition);
  a.text = position;
  return a;
}

}  // namespace

bool LoopMachine::Claim(LoopGuard g) {
  bool& b = busy_[static_cast<size_t>(g)];
  if (b) return false;
  b = true;
  return true;
}

// Frees only for the epoch of the claim. A guard claimed in epoch 1 and handed back after a reset
// (epoch_ now 2) changes nothing, so a claim the next vehicle made in epoch 2 stands.
void LoopMachine::Free(LoopGuard g, uint64_t epoch) {
  if (g != LoopGuard::kNone && epoch == epoch_) busy_[static_cast<size_t>(g)] = false;
}

std::vector<LoopAction> LoopMachine::Step(const LoopInput& in) {
  const LoopFacts& f = in.facts;
  std::vector<LoopAction> out;
  switch (in.event) {
    case LoopEvent::kLoop1Fall:
      if (!Claim(LoopGuard::kLoop1Fall)) {
        out.push_back(Log(Level::kWarn, "loop 1 fall in processing"));
        break;
      }
      if (f.holdUntilClosed && !f.barrierDown) {
        out.push_back(Log(Level::kWarn, "barier not closed"));
        // No work follows this refusal, so no kWorkDone would come to free the guard.
        Free(LoopGuard::kLoop1Fall, epoch_);
        break;
      } else {
        // The guard stays claimed through the delay, so a bouncing loop can't start a second one.
        LoopAction a = Of(Kind::kLprDelay);
        a.guard = LoopGuard::kLoop1Fall;
        a.epoch = epoch_;
        // A negative setting counts as no delay.
        a.ms = std::max<int64_t>(0, f.checkLprDelayMs);
        out.push_back(a);
      }
      break;
    case LoopEvent::kLprDelayOver:
      // The check starts even when the lane was reset meanwhile: the vehicle still on
      // loop 1 is the one the reset waits for.
      if (!f.loop1Occupied) {
        out.push_back(Log(Level::kWarn, "loop 1 bouncing detected"));
        Free(in.guard, in.epoch);
      } else if (f.lprChecked) {
        out.push_back(Log(Level::kWarn, "LPR has been checked, reset gate to retry the transaction"));
        Free(in.guard, in.epoch);
      } else {
        // The guard passes on to the work with its old epoch; its end frees it through kWorkDone.
        out.push_back(Run(LoopWork::kStartCycle, in.guard, in.epoch, true));
      }
      break;
    case LoopEvent::kLoop1Rise:
      if (!Claim(LoopGuard::kLoop1Rise)) {
        out.push_back(Log(Level::kWarn, "loop 1 rise in processing"));
        break;
      }
      if (f.transactionSuccess) {
        out.push_back(Run(LoopWork::kGateResponse, LoopGuard::kLoop1Rise, epoch_, true));
      } else {
        // Counted before the reset is asked for, and only if a plate check began: a bare touch of
        // the loop isn't a lost vehicle.
        if (f.lprStarted) out.push_back(Of(Kind::kCountLeftWithoutPassing));
        out.push_back(Run(LoopWork::kResetLane, LoopGuard::kLoop1Rise, epoch_, true));
      }
      break;
    case LoopEvent::kLoop2Fall:
      out.push_back(Track(4));
      break;
    case LoopEvent::kLoop2Rise:
      out.push_back(Track(5));  // sends the summary and closes the cycle's tracking
      out.push_back(Of(Kind::kClearTicketRecord));
      if (f.lockState == "lock") {
        out.push_back(Log(Level::kWarn, "gate in lock state"));
      } else if (f.lockState == "unlock") {
        // Holds no guard, so epoch 0 is just a filler; Free ignores kNone.
        out.push_back(Run(LoopWork::kCloseGate, LoopGuard::kNone, 0, false));
      } else {
        out.push_back(Log(Level::kError, f.lockState + " is invalid gate lock state"));
      }
      break;
    case LoopEvent::kLimitTopFall:
      out.push_back(Run(LoopWork::kWatchOpenBarrier, LoopGuard::kNone, 0, false));
      out.push_back(Position("opened"));
      out.push_back(Track(3));
      break;
    case LoopEvent::kLimitTopRise:
      break;
    case LoopEvent::kLimitDownFall:
      out.push_back(Position("closed"));
      out.push_back(Run(LoopWork::kBarrierClosed, LoopGuard::kNone, 0, true));
      break;
    case LoopEvent::kLimitDownRise:
      out.push_back(Log(Level::kInfo, "limit down rise, last gate position: " + f.gatePosition));
      // "opening" is the one position that explains the barrier leaving the bottom; after any
      // other, "closed" included, the alert is raised.
      if (f.gatePosition != "opening") out.push_back(Run(LoopWork::kForcedOpenAlert, LoopGuard::kNone, 0, false));
      break;
    case LoopEvent::kWorkDone:
      Free(in.guard, in.epoch);
      break;
    case LoopEvent::kReset:
      // Clearing the marks and raising the epoch belong together: without the new epoch, late work
      // of the old cycle could free a mark claimed after the reset.
      busy_ = {};
      ++epoch_;
      break;
  }
  return out;
}

}  // namespace zivarar::control
