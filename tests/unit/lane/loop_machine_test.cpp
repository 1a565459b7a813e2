// The loop and barrier steps of the vehicle cycle, event by event: what the machine
// answers for the lane's records as they stand, and how its loop 1 guards hold, free
// and survive the lane reset.
#include "lane/loop_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivarar::control {
namespace {

using Kind = LoopAction::Kind;

// The switch has no default, so a compiler that checks enum switches can point out a LoopWork
// value added without a name here.
const char* WorkName(LoopWork w) {
  switch (w) {
    case LoopWork::kStartCycle: return "start-cycle";
    case LoopWork::kGateResponse: return "gate-response";
    case LoopWork::kResetLane: return "reset-lane";
    case LoopWork::kCloseGate: return "close-gate";
    case LoopWork::kWatchOpenBarrier: return "watch-open-barrier";
    case LoopWork::kBarrierClosed: return "barrier-closed";
    case LoopWork::kForcedOpenAlert: return "forced-open-alert";
  }
  // Reached only by a value that is none of the enumerators above.
  return "?";
}

// Actions as short texts: "W:text", "run:work[+]" (+: the event ends with it),
// "delay:ms", "position:p", "track:n", "clear-ticket", "count-left".
std::vector<std::string> Texts(const std::vector<LoopAction>& actions) {
  // One text per action, in the order the machine gave them, so comparing two lists also checks
  // the order of the steps. Guard and epoch are not in the texts; tests that need them read the
  // actions themselves.
  std::vector<std::string> out;
  for (const LoopAction& a : actions) {
    switch (a.kind) {
      case Kind::kLog: {
        // Any level other than warning or error is shown as "I:".
        const char* l = a.level == logger::Level::kWarn ? "W:" : a.level == logger::Level::kError ? "E:" : "I:";
        out.push_back(l + a.text);
        break;
      }
      case Kind::kRun: out.push_back(std::string("run:") + WorkName(a.work) + (a.ends ? "+" : "")); break;
      case Kind::kLprDelay: out.push_back("delay:" + std::to_string(a.ms)); break;
      case Kind::kGatePosition: out.push_back("position:" + a.text); break;
      case Kind::kTrack: out.push_back("track:" + std::to_string(a.step)); break;
      case Kind::kClearTicketRecord: out.push_back("clear-ticket"); break;
      case Kind::kCountLeftWithoutPassing: out.push_back("count-left"); break;
    }
  }
  return out;
}

// Guard and epoch keep their defaults here. An edge needs no more, but a test that reports the end
// of a delay or of some work must copy both from the action that began it.
LoopInput In(LoopEvent e, LoopFacts f = {}) {
  LoopInput in;
  in.event = e;
  in.facts = std::move(f);
  return in;
}

// The baseline is an unchecked vehicle on loop 1 before a closed, unlocked barrier. Facts not set
// here keep the defaults of LoopFacts, and rows such as "loop 1 rise before any check" depend on
// those.
LoopFacts Vehicle() {
  LoopFacts f;
  f.loop1Occupied = true;
  f.barrierDown = true;
  f.lockState = "unlock";
  f.gatePosition = "closed";
  f.checkLprDelayMs = 300;
  return f;
}

using Texts_ = std::vector<std::string>;

// One event on a fresh machine, per set of records.
TEST(LoopMachine, EachEventAnswersForTheRecordsAsTheyStand) {
  struct Case {
    const char* name;
    LoopEvent event;
    LoopFacts facts;
    Texts_ want;
  };
  // Changes a fresh copy of the baseline, so a row states only the facts in which it differs and
  // cannot affect another row.
  auto with = [](auto change) {
    LoopFacts f = Vehicle();
    change(f);
    return f;
  };
  // Pairs of rows differ in one fact to show which record decides. With gatePosition "opening" the
  // barrier leaving the bottom is only logged, while with "closed" the same event also raises the
  // forced-open alert. On a loop 2 rise the tracking and the ticket record are dealt with whatever
  // the lock state; only the last action depends on it.
  const std::vector<Case> cases = {
      {"loop 1 fall waits for the plate-check delay", LoopEvent::kLoop1Fall, Vehicle(), {"delay:300"}},
      {"a negative delay is none", LoopEvent::kLoop1Fall, with([](LoopFacts& f) { f.checkLprDelayMs = -5; }),
       {"delay:0"}},
      {"HO lane with the barrier up", LoopEvent::kLoop1Fall,
       with([](LoopFacts& f) { f.holdUntilClosed = true, f.barrierDown = false; }), {"W:barier not closed"}},
      {"HO lane with the barrier down", LoopEvent::kLoop1Fall, with([](LoopFacts& f) { f.holdUntilClosed = true; }),
       {"delay:300"}},
      {"loop 1 rise after success", LoopEvent::kLoop1Rise, with([](LoopFacts& f) { f.transactionSuccess = true; }),
       {"run:gate-response+"}},
      {"loop 1 rise of a checked vehicle without success", LoopEvent::kLoop1Rise,
       with([](LoopFacts& f) { f.lprStarted = true; }), {"count-left", "run:reset-lane+"}},
      {"loop 1 rise before any check", LoopEvent::kLoop1Rise, Vehicle(), {"run:reset-lane+"}},
      {"loop 2 fall", LoopEvent::kLoop2Fall, Vehicle(), {"track:4"}},
      {"loop 2 rise, unlocked", LoopEvent::kLoop2Rise, Vehicle(), {"track:5", "clear-ticket", "run:close-gate"}},
      {"loop 2 rise, locked", LoopEvent::kLoop2Rise, with([](LoopFacts& f) { f.lockState = "lock"; }),
       {"track:5", "clear-ticket", "W:gate in lock state"}},
      {"loop 2 rise, unknown lock state", LoopEvent::kLoop2Rise, with([](LoopFacts& f) { f.lockState = "ajar"; }),
       {"track:5", "clear-ticket", "E:ajar is invalid gate lock state"}},
      {"barrier at the top", LoopEvent::kLimitTopFall, Vehicle(),
       {"run:watch-open-barrier", "position:opened", "track:3"}},
      {"barrier leaves the top", LoopEvent::kLimitTopRise, Vehicle(), {}},
      {"barrier at the bottom", LoopEvent::kLimitDownFall, Vehicle(), {"position:closed", "run:barrier-closed+"}},
      {"barrier leaves the bottom on a command", LoopEvent::kLimitDownRise,
       with([](LoopFacts& f) { f.gatePosition = "opening"; }), {"I:limit down rise, last gate position: opening"}},
      {"barrier leaves the bottom without one", LoopEvent::kLimitDownRise, Vehicle(),
       {"I:limit down rise, last gate position: closed", "run:forced-open-alert"}},
  };
  for (const Case& c : cases) {
    // A new machine per row, since a loop 1 fall keeps its guard after the step and would make the
    // next fall row answer "in processing".
    LoopMachine m;
    EXPECT_EQ(Texts(m.Step(In(c.event, c.facts))), c.want) << c.name;
  }
}

// After the delay the records are read again: the vehicle may have gone, or been checked.
TEST(LoopMachine, TheDelayEndsInTheCheckOnlyForAVehicleStillThereAndUnchecked) {
  struct Case {
    const char* name;
    bool occupied, checked;
    Texts_ want;
    bool heldAfter;
  };
  const std::vector<Case> cases = {
      {"still there", true, false, {"run:start-cycle+"}, true},
      {"gone", false, false, {"W:loop 1 bouncing detected"}, false},
      {"already checked", true, true, {"W:LPR has been checked, reset gate to retry the transaction"}, false},
  };
  for (const Case& c : cases) {
    LoopMachine m;
    // The first step only asks for the delay. The caller waits and then reports its end as a
    // separate event, so the records can change in between.
    const std::vector<LoopAction> first = m.Step(In(LoopEvent::kLoop1Fall, Vehicle()));
    // Stops the test here when the answer is not a single action, because first[0] is read below.
    ASSERT_EQ(first.size(), 1u);
    LoopInput over = In(LoopEvent::kLprDelayOver, Vehicle());
    over.facts.loop1Occupied = c.occupied;
    over.facts.lprChecked = c.checked;
    // Guard and epoch travel with the delay and come back with its end, which tells the machine
    // which claim the event belongs to.
    over.guard = first[0].guard;
    over.epoch = first[0].epoch;
    EXPECT_EQ(Texts(m.Step(over)), c.want) << c.name;
    // When the check starts, the guard stays held until that work reports its end. In the other
    // two rows no work follows that could free it later, so the step itself has to let go, or the
    // next fall would be refused.
    EXPECT_EQ(m.Busy(LoopGuard::kLoop1Fall), c.heldAfter) << c.name;
  }
}

// A second edge is refused while the first one's work runs; its end frees the guard.
TEST(LoopMachine, AGuardRefusesTheSameEdgeUntilItsWorkHasEnded) {
  LoopMachine m;
  const std::vector<LoopAction> rise = m.Step(In(LoopEvent::kLoop1Rise, Vehicle()));
  // Needed before rise[0] is read for the end of the work.
  ASSERT_EQ(rise.size(), 1u);
  EXPECT_TRUE(m.Busy(LoopGuard::kLoop1Rise));
  // Rise and fall have separate guards, so a vehicle leaving the loop does not block the next one
  // arriving.
  EXPECT_FALSE(m.Busy(LoopGuard::kLoop1Fall));
  EXPECT_EQ(Texts(m.Step(In(LoopEvent::kLoop1Rise, Vehicle()))), Texts_{"W:loop 1 rise in processing"});
  // This first fall is accepted while the rise is still held; only the second one below is
  // refused.
  m.Step(In(LoopEvent::kLoop1Fall, Vehicle()));
  EXPECT_EQ(Texts(m.Step(In(LoopEvent::kLoop1Fall, Vehicle()))), Texts_{"W:loop 1 fall in processing"});

  // The end of the work is matched by the guard and epoch of the rise action, so it frees that
  // guard and leaves the fall held.
  LoopInput done = In(LoopEvent::kWorkDone);
  done.guard = rise[0].guard;
  done.epoch = rise[0].epoch;
  EXPECT_TRUE(m.Step(done).empty());
  EXPECT_FALSE(m.Busy(LoopGuard::kLoop1Rise));
  EXPECT_TRUE(m.Busy(LoopGuard::kLoop1Fall));
  // The same edge is accepted again once its guard is free, with the same answer as the first
  // time.
  EXPECT_EQ(Texts(m.Step(In(LoopEvent::kLoop1Rise, Vehicle()))), Texts_{"run:reset-lane+"});
}

// The reset frees the guards for the next vehicle; the late end of the ended cycle's work
// frees nothing of the next vehicle's claim. The delay of an ended cycle still checks the
// vehicle on the loop.
TEST(LoopMachine, WorkOfAnEndedCycleFreesNothingOfTheNextVehicle) {
  LoopMachine m;
  const std::vector<LoopAction> rise = m.Step(In(LoopEvent::kLoop1Rise, Vehicle()));
  const std::vector<LoopAction> fall = m.Step(In(LoopEvent::kLoop1Fall, Vehicle()));
  // Kept to show that the reset moves the epoch on. Both guards look free after it, so the epoch
  // is what tells the old cycle's claims from new ones.
  const uint64_t before = m.epoch();
  EXPECT_TRUE(m.Step(In(LoopEvent::kReset)).empty());
  EXPECT_NE(m.epoch(), before);
  EXPECT_FALSE(m.Busy(LoopGuard::kLoop1Rise));
  EXPECT_FALSE(m.Busy(LoopGuard::kLoop1Fall));

  // Claims the rise guard again, now under the new epoch, while the first rise's work has not yet
  // reported its end.
  EXPECT_EQ(Texts(m.Step(In(LoopEvent::kLoop1Rise, Vehicle()))), Texts_{"run:reset-lane+"});  // the next vehicle
  // Names the same guard as the new claim but carries the old epoch. If the machine matched on the
  // guard alone, this would free the next vehicle's rise while its work still runs.
  LoopInput late = In(LoopEvent::kWorkDone);
  late.guard = rise[0].guard;
  late.epoch = rise[0].epoch;
  m.Step(late);
  EXPECT_TRUE(m.Busy(LoopGuard::kLoop1Rise)) << "still held by the next vehicle's work";

  m.Step(In(LoopEvent::kLoop1Fall, Vehicle()));  // the next vehicle's fall
  // The old delay ends with a vehicle on the loop that is still unchecked. The answer follows
  // those records, so the check starts even though the delay's epoch has passed.
  LoopInput over = In(LoopEvent::kLprDelayOver, Vehicle());
  over.guard = fall[0].guard;
  over.epoch = fall[0].epoch;
  const std::vector<LoopAction> check = m.Step(over);
  EXPECT_EQ(Texts(check), Texts_{"run:start-cycle+"});
  // The check began from the old delay, so the end of its work is reported with the guard and
  // epoch its own action carries. These must not match the fall claimed after the reset, or a
  // second fall could be accepted while that claim is still in use.
  LoopInput checkDone = In(LoopEvent::kWorkDone);
  checkDone.guard = check[0].guard;
  checkDone.epoch = check[0].epoch;
  m.Step(checkDone);
  EXPECT_TRUE(m.Busy(LoopGuard::kLoop1Fall)) << "the ended cycle's check frees nothing of the next";
}

}  // namespace
}  // namespace zivarar::control
