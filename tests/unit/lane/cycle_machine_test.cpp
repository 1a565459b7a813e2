// The vehicle cycle's field events, one by one: what the machine answers for the lane's
// records as they stand, how its loop 1 guards hold, free and survive the lane reset, and
// how a ticket handling holds the events seen meanwhile.
#include "lane/cycle_machine.h"
#include "lane/cycle_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivarar::control {
namespace {

// Actions as the lane's record writes them: "W:text", "run:work[+]" (+: the event ends
// with it), "delay:ms", "position:p", "track:n", "clear-ticket", "count-left",
// "ticket-handled", "release-after:ms".
std::vector<std::string> Texts(const std::vector<CycleAction>& actions) { return ActionTexts(actions); }

CycleInput In(CycleEvent e, CycleFacts f = {}) {
  CycleInput in;
  in.event = e;
  in.facts = std::move(f);
  return in;
}

CycleFacts Vehicle() {
  CycleFacts f;
  f.loop1Occupied = true;
  f.barrierDown = true;
  f.lockState = "unlock";
  f.gatePosition = "closed";
  f.checkLprDelayMs = 300;
  return f;
}

using Texts_ = std::vector<std::string>;

// An event of a vehicle on loop 1, seen at ms.
CycleInput At(CycleEvent e, int64_t ms) {
  CycleInput in = In(e, Vehicle());
  in.seenMs = ms;
  return in;
}

// One event on a fresh machine, per set of records.
TEST(CycleMachine, EachEventAnswersForTheRecordsAsTheyStand) {
  struct Case {
    const char* name;
    CycleEvent event;
    CycleFacts facts;
    Texts_ want;
  };
  auto with = [](auto change) {
    CycleFacts f = Vehicle();
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"loop 1 fall waits for the plate-check delay", CycleEvent::kLoop1Fall, Vehicle(), {"delay:300"}},
      {"a negative delay is none", CycleEvent::kLoop1Fall, with([](CycleFacts& f) { f.checkLprDelayMs = -5; }),
       {"delay:0"}},
      {"HO lane with the barrier up", CycleEvent::kLoop1Fall,
       with([](CycleFacts& f) { f.holdUntilClosed = true, f.barrierDown = false; }), {"W:barier not closed"}},
      {"HO lane with the barrier down", CycleEvent::kLoop1Fall, with([](CycleFacts& f) { f.holdUntilClosed = true; }),
       {"delay:300"}},
      {"loop 1 rise after success", CycleEvent::kLoop1Rise, with([](CycleFacts& f) { f.transactionSuccess = true; }),
       {"run:gate-response+"}},
      {"loop 1 rise of a checked vehicle without success", CycleEvent::kLoop1Rise,
       with([](CycleFacts& f) { f.lprStarted = true; }), {"count-left", "run:reset-lane+"}},
      {"loop 1 rise before any check", CycleEvent::kLoop1Rise, Vehicle(), {"run:reset-lane+"}},
      {"loop 2 fall", CycleEvent::kLoop2Fall, Vehicle(), {"track:4"}},
      {"loop 2 rise, unlocked", CycleEvent::kLoop2Rise, Vehicle(), {"track:5", "clear-ticket", "run:close-gate"}},
      {"loop 2 rise, locked", CycleEvent::kLoop2Rise, with([](CycleFacts& f) { f.lockState = "lock"; }),
       {"track:5", "clear-ticket", "W:gate in lock state"}},
      {"loop 2 rise, unknown lock state", CycleEvent::kLoop2Rise, with([](CycleFacts& f) { f.lockState = "ajar"; }),
       {"track:5", "clear-ticket", "E:ajar is invalid gate lock state"}},
      {"barrier at the top", CycleEvent::kLimitTopFall, Vehicle(),
       {"run:watch-open-barrier", "position:opened", "track:3"}},
      {"barrier leaves the top", CycleEvent::kLimitTopRise, Vehicle(), {}},
      {"barrier at the bottom", CycleEvent::kLimitDownFall, Vehicle(), {"position:closed", "run:barrier-closed+"}},
      {"barrier leaves the bottom on a command", CycleEvent::kLimitDownRise,
       with([](CycleFacts& f) { f.gatePosition = "opening"; }), {"I:limit down rise, last gate position: opening"}},
      {"barrier leaves the bottom without one", CycleEvent::kLimitDownRise, Vehicle(),
       {"I:limit down rise, last gate position: closed", "run:forced-open-alert"}},
  };
  for (const Case& c : cases) {
    CycleMachine m;
    EXPECT_EQ(Texts(m.Step(In(c.event, c.facts))), c.want) << c.name;
  }
}

// After the delay the records are read again: the vehicle may have gone, or been checked.
TEST(CycleMachine, TheDelayEndsInTheCheckOnlyForAVehicleStillThereAndUnchecked) {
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
    CycleMachine m;
    const std::vector<CycleAction> first = m.Step(In(CycleEvent::kLoop1Fall, Vehicle()));
    ASSERT_EQ(first.size(), 1u);
    CycleInput over = In(CycleEvent::kLprDelayOver, Vehicle());
    over.facts.loop1Occupied = c.occupied;
    over.facts.lprChecked = c.checked;
    over.guard = first[0].guard;
    over.epoch = first[0].epoch;
    EXPECT_EQ(Texts(m.Step(over)), c.want) << c.name;
    EXPECT_EQ(m.Busy(CycleGuard::kLoop1Fall), c.heldAfter) << c.name;
  }
}

// A second edge is refused while the first one's work runs; its end frees the guard.
TEST(CycleMachine, AGuardRefusesTheSameEdgeUntilItsWorkHasEnded) {
  CycleMachine m;
  const std::vector<CycleAction> rise = m.Step(In(CycleEvent::kLoop1Rise, Vehicle()));
  ASSERT_EQ(rise.size(), 1u);
  EXPECT_TRUE(m.Busy(CycleGuard::kLoop1Rise));
  EXPECT_FALSE(m.Busy(CycleGuard::kLoop1Fall));
  EXPECT_EQ(Texts(m.Step(In(CycleEvent::kLoop1Rise, Vehicle()))), Texts_{"W:loop 1 rise in processing"});
  m.Step(In(CycleEvent::kLoop1Fall, Vehicle()));
  EXPECT_EQ(Texts(m.Step(In(CycleEvent::kLoop1Fall, Vehicle()))), Texts_{"W:loop 1 fall in processing"});

  CycleInput done = In(CycleEvent::kWorkDone);
  done.guard = rise[0].guard;
  done.epoch = rise[0].epoch;
  EXPECT_TRUE(m.Step(done).empty());
  EXPECT_FALSE(m.Busy(CycleGuard::kLoop1Rise));
  EXPECT_TRUE(m.Busy(CycleGuard::kLoop1Fall));
  EXPECT_EQ(Texts(m.Step(In(CycleEvent::kLoop1Rise, Vehicle()))), Texts_{"run:reset-lane+"});
}

// The reset frees the guards for the next vehicle; the late end of the ended cycle's work
// frees nothing of the next vehicle's claim. The delay of an ended cycle still checks the
// vehicle on the loop.
TEST(CycleMachine, WorkOfAnEndedCycleFreesNothingOfTheNextVehicle) {
  CycleMachine m;
  const std::vector<CycleAction> rise = m.Step(In(CycleEvent::kLoop1Rise, Vehicle()));
  const std::vector<CycleAction> fall = m.Step(In(CycleEvent::kLoop1Fall, Vehicle()));
  const uint64_t before = m.epoch();
  EXPECT_TRUE(m.Step(In(CycleEvent::kReset)).empty());
  EXPECT_NE(m.epoch(), before);
  EXPECT_FALSE(m.Busy(CycleGuard::kLoop1Rise));
  EXPECT_FALSE(m.Busy(CycleGuard::kLoop1Fall));

  EXPECT_EQ(Texts(m.Step(In(CycleEvent::kLoop1Rise, Vehicle()))), Texts_{"run:reset-lane+"});  // the next vehicle
  CycleInput late = In(CycleEvent::kWorkDone);
  late.guard = rise[0].guard;
  late.epoch = rise[0].epoch;
  m.Step(late);
  EXPECT_TRUE(m.Busy(CycleGuard::kLoop1Rise)) << "still held by the next vehicle's work";

  m.Step(In(CycleEvent::kLoop1Fall, Vehicle()));  // the next vehicle's fall
  CycleInput over = In(CycleEvent::kLprDelayOver, Vehicle());
  over.guard = fall[0].guard;
  over.epoch = fall[0].epoch;
  const std::vector<CycleAction> check = m.Step(over);
  EXPECT_EQ(Texts(check), Texts_{"run:start-cycle+"});
  CycleInput checkDone = In(CycleEvent::kWorkDone);
  checkDone.guard = check[0].guard;
  checkDone.epoch = check[0].epoch;
  m.Step(checkDone);
  EXPECT_TRUE(m.Busy(CycleGuard::kLoop1Fall)) << "the ended cycle's check frees nothing of the next";
}

// A ticket handling holds the loop and barrier events seen meanwhile; the help button
// goes at once; a second press is refused; once the handling returns the held events are
// taken in order, spaced as they were seen (at most a second apart), with the records as
// they stand then.
TEST(CycleMachine, ATicketHandlingHoldsTheFieldEventsSeenMeanwhile) {
  CycleMachine m;
  EXPECT_EQ(Texts(m.Step(At(CycleEvent::kTicketPress, 1000))), Texts_{"run:ticket+"});
  EXPECT_EQ(Texts(m.Step(At(CycleEvent::kHelpPress, 1100))), Texts_{"run:help+"});
  EXPECT_TRUE(m.Step(At(CycleEvent::kLoop2Fall, 1200)).empty());
  EXPECT_TRUE(m.Step(At(CycleEvent::kLimitTopFall, 1500)).empty());
  EXPECT_TRUE(m.Step(At(CycleEvent::kLoop2Rise, 4000)).empty());
  EXPECT_EQ(Texts(m.Step(At(CycleEvent::kTicketPress, 4100))), Texts_{"E:ticket button handling still in progress"});
  EXPECT_EQ(m.HeldCount(), 3u);

  EXPECT_EQ(Texts(m.Step(In(CycleEvent::kTicketDone))), (Texts_{"ticket-handled", "release-after:0"}));
  // Released events are taken with the records as they stand now, not as they were.
  CycleInput release = In(CycleEvent::kReleaseHeld, Vehicle());
  EXPECT_EQ(Texts(m.Step(release)), (Texts_{"track:4", "release-after:300"}));
  // A new event while some are still held waits behind them.
  EXPECT_TRUE(m.Step(At(CycleEvent::kLimitDownFall, 6000)).empty());
  EXPECT_EQ(Texts(m.Step(release)),
            (Texts_{"run:watch-open-barrier", "position:opened", "track:3", "release-after:1000"}));
  release.facts.lockState = "lock";
  EXPECT_EQ(Texts(m.Step(release)), (Texts_{"track:5", "clear-ticket", "W:gate in lock state", "release-after:1000"}));
  EXPECT_EQ(Texts(m.Step(release)), (Texts_{"position:closed", "run:barrier-closed+"}));
  EXPECT_EQ(m.HeldCount(), 0u);
  // Nothing held: events go at once again.
  EXPECT_EQ(Texts(m.Step(At(CycleEvent::kLoop2Fall, 7000))), Texts_{"track:4"});
}

// A press among held events waits its turn, goes without spacing, and holds the events
// behind it in turn; the first event after its handling goes at once.
TEST(CycleMachine, APressAmongHeldEventsTakesItsTurn) {
  CycleMachine m;
  const CycleInput done = In(CycleEvent::kTicketDone);
  const CycleInput release = In(CycleEvent::kReleaseHeld, Vehicle());
  m.Step(At(CycleEvent::kTicketPress, 0));
  m.Step(At(CycleEvent::kLoop2Fall, 100));
  EXPECT_EQ(Texts(m.Step(done)), (Texts_{"ticket-handled", "release-after:0"}));
  EXPECT_TRUE(m.Step(At(CycleEvent::kTicketPress, 200)).empty()) << "queued behind the held event";
  m.Step(At(CycleEvent::kLoop2Rise, 900));
  EXPECT_EQ(Texts(m.Step(At(CycleEvent::kTicketPress, 950))), Texts_{"E:ticket button handling still in progress"});
  EXPECT_EQ(Texts(m.Step(release)), (Texts_{"track:4", "release-after:0"}));
  EXPECT_EQ(Texts(m.Step(release)), Texts_{"run:ticket+"});
  EXPECT_EQ(Texts(m.Step(done)), (Texts_{"ticket-handled", "release-after:0"}));
  EXPECT_EQ(Texts(m.Step(release)), (Texts_{"track:5", "clear-ticket", "run:close-gate"}));
  EXPECT_EQ(m.HeldCount(), 0u);
}

}  // namespace
}  // namespace zivarar::control
