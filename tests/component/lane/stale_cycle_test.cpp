// Tasks of an ended vehicle cycle: each step that waits (cloud answer, display call) is
// held at a fake peer, the lane is reset meanwhile (the vehicle backed off, the next one
// is already on loop 1), and then the answer is let go. What the late task would store,
// show or say is dropped; the next cycle's guards are Ready and can be claimed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lane/cycle_task.h"
#include "lane/events.h"
#include "support/exit_rig.h"
#include "lane/lpr.h"
#include "lane/payment.h"
#include "lane/qr.h"
#include "lane/transaction_flow.h"

namespace zivarar::control {
namespace {

using config::Guard;
using config::State;
using std::chrono::milliseconds;
using testing::Eventually;
using testing::ExitRig;
using testing::LogCapture;

// Holds the answers of one path of a fake peer until released: the point at which the
// test resets the lane while a task waits.
class HeldAnswer {
 public:
  HeldAnswer(sim::FakeHttpServer& server, const std::string& path, sim::Reply answer)
      : state_(std::make_shared<State>()) {
    server.Route("POST", path, [st = state_, answer](const sim::RecordedRequest&) {
      std::unique_lock<std::mutex> lk(st->mu);
      ++st->arrived;
      st->cv.notify_all();
      // Bounded: a test that fails before releasing does not hang the server.
      st->cv.wait_for(lk, std::chrono::seconds(20), [&] { return st->released; });
      return answer;
    });
  }
  ~HeldAnswer() { Release(); }
  bool WaitArrived(milliseconds timeout) {
    std::unique_lock<std::mutex> lk(state_->mu);
    return state_->cv.wait_for(lk, timeout, [&] { return state_->arrived > 0; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

enum class Peer { kCloud, kDisplay };

struct StaleRow {
  const char* name;
  const char* lane;
  Peer peer;
  const char* heldPath;
  sim::Reply answer;
  std::function<void(ExitRig&)> prepare;  // the lane as the task finds it
  std::function<void(ExitRig&)> task;     // runs until the held answer, then on
  Guard guard;                            // the guard the late task would have stored
  std::function<bool(Controller&)> claimNext;  // the next cycle's claim of it
  bool cancelsEntry = false;  // an entry the cloud accepted late is cancelled there again
};

void PlateRead(ExitRig& x) { x.PlateRead("B1234XY"); }

void Priced(ExitRig& x) {
  x.PlateRead("B1234XY");
  std::lock_guard<config::Transaction> lk(x.c().transaction);
  x.c().transaction.InDate = "2026-12-15 08:00:00";
  x.c().transaction.OutDate = "2026-12-15 10:30:15.5";
  x.c().transaction.Price = 5000;
  x.c().transaction.QRIS = "QRIS-X";
  x.c().transaction.TicketId = "TKT-0001";
}

std::vector<StaleRow> Rows() {
  auto claim = [](Guard g) { return [g](Controller& c) { return c.flag.ClaimNow(g, nullptr); }; };
  const sim::Reply gateOut = sim::CloudReply(200, sim::GateOutData("TRX-OUT"));
  const sim::Reply gateIn = sim::CloudReply(200, sim::GateInOutcome{}.Data());
  return {
      // The reported case: the outcome alert is on its way when the vehicle backs off.
      {"LPR outcome alert slow", "out", Peer::kDisplay, "/alert", sim::Reply{200, "{}"},
       [](ExitRig& x) {
         x.r.rig.cloud.Route("POST", sim::kCheckLprOutPath, [](const sim::RecordedRequest&) {
           return sim::CloudReply(111, sim::LprOutcome{}.Data());
         });
       },
       [](ExitRig& x) { checkLPR(x.c()); }, Guard::CheckLpr, claim(Guard::CheckLpr)},
      {"LPR answer slow", "in", Peer::kCloud, sim::kCheckLprInPath,
       sim::CloudReply(111, sim::LprOutcome{}.Data()), [](ExitRig&) {}, [](ExitRig& x) { checkLPR(x.c()); },
       Guard::CheckLpr, claim(Guard::CheckLpr)},
      {"parking-rate answer slow", "out", Peer::kCloud, sim::kParkingRatePath,
       sim::CloudReply(200, sim::RateOutcome{}.Data()), PlateRead,
       [](ExitRig& x) { qrHandlerOut(x.c(), "TKT-0001"); }, Guard::CheckParkingRate,
       [](Controller& c) { return c.flag.ClaimParkingRateCheck(); }},
      {"parking-rate refusal slow", "out", Peer::kCloud, sim::kParkingRatePath, sim::CloudReply(400), PlateRead,
       [](ExitRig& x) { qrHandlerOut(x.c(), "TKT-0001"); }, Guard::CheckParkingRate,
       [](Controller& c) { return c.flag.ClaimParkingRateCheck(); }},
      {"QRIS exit gate-out slow", "out", Peer::kCloud, sim::kGateOutPath, gateOut, Priced,
       [](ExitRig& x) { checkParkingRateErrorHandler(x.c(), Error("611")); }, Guard::GateOut,
       claim(Guard::GateOut)},
      {"free exit gate-out slow", "out", Peer::kCloud, sim::kGateOutPath, gateOut, Priced,
       [](ExitRig& x) { isFreeParking(x.c(), 0); }, Guard::GateOut, claim(Guard::GateOut)},
      {"free exit gate-out refused slowly", "out", Peer::kCloud, sim::kGateOutPath, sim::CloudReply(500), Priced,
       [](ExitRig& x) { isFreeParking(x.c(), 0); }, Guard::GateOut, claim(Guard::GateOut)},
      {"cash gate-out slow", "out", Peer::kCloud, sim::kGateOutPath, gateOut,
       [](ExitRig& x) {
         Priced(x);
         x.c().flag.SetParkingRateChecked(true);
       },
       [](ExitRig& x) { qrHandlerOut(x.c(), "QRCASH-0001"); }, Guard::GateOut, claim(Guard::GateOut)},
      {"card deduct gate-out slow", "out", Peer::kCloud, sim::kGateOutPath, gateOut,
       [](ExitRig& x) {
         Priced(x);
         x.PricedForCard(5000, 0);
       },
       [](ExitRig& x) { stiDeductHandler(x.c(), "BRI BRIZZI Card", "6013500100000001", 44000, "00aa", Error()); },
       Guard::GateOut, claim(Guard::GateOut)},
      {"ticket gate-in slow", "in", Peer::kCloud, sim::kGateInPath, gateIn, PlateRead,
       [](ExitRig& x) { ticketGateIn(x.c(), "G01", "MOBIL", "LPR-1", "TRX-LPR", "B1234XY"); }, Guard::GateIn,
       claim(Guard::GateIn), true},
      {"ticket gate-in refused slowly", "in", Peer::kCloud, sim::kGateInPath, sim::CloudReply(414), PlateRead,
       [](ExitRig& x) { ticketGateIn(x.c(), "G01", "MOBIL", "LPR-1", "TRX-LPR", "B1234XY"); }, Guard::GateIn,
       claim(Guard::GateIn)},
      {"QR gate-in slow", "in", Peer::kCloud, sim::kGateInPath, gateIn, PlateRead,
       [](ExitRig& x) { qrHandlerIn(x.c(), "TKT-QR-1"); }, Guard::GateIn, claim(Guard::GateIn), true},
      {"card gate-in slow", "in", Peer::kCloud, sim::kGateInPath, gateIn, PlateRead,
       [](ExitRig& x) { stiIn(x.c(), "BRI BRIZZI Card", "6013500100000001", 44000); }, Guard::GateIn,
       claim(Guard::GateIn), true},
  };
}

// The interleaving shared by the rows: task waits at the held answer; the vehicle backs
// off and the lane is reset; the next vehicle is on loop 1; the answer comes.
TEST(StaleCycle, LateStoresOfEveryGuardAreDroppedAndTheNextCycleClaims) {
  for (const StaleRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    ExitRig x(row.lane);
    Controller& c = x.c();
    c.flag.Reset();
    row.prepare(x);
    sim::FakeHttpServer& peer =
        row.peer == Peer::kCloud ? static_cast<sim::FakeHttpServer&>(x.r.rig.cloud) : x.r.display;
    HeldAnswer held(peer, row.heldPath, row.answer);
    std::thread task([&] { row.task(x); });
    ASSERT_TRUE(held.WaitArrived(milliseconds(10000)));
    ASSERT_EQ(c.flag.GetState(row.guard), State::Processing) << "the task holds its guard";

    const uint64_t ended = c.flag.Cycle();
    resetControl(c);  // the vehicle backed off; the next one is already on loop 1
    const size_t screensAtReset = x.r.display.Screens().size();
    held.Release();
    task.join();
    ASSERT_TRUE(Eventually([&] { return c.flowTasks.Count() == 0; }, milliseconds(10000)));

    EXPECT_EQ(c.flag.GetState(row.guard), State::Ready);
    EXPECT_FALSE(c.flag.GetTransactionStatus()) << "no success carried into the next cycle";
    EXPECT_FALSE(c.flag.GetLPRCheckedStatus());
    EXPECT_FALSE(c.flag.GetParkingRateChecked());
    EXPECT_EQ(c.flag.GetAskHelpType(), "");
    EXPECT_FALSE(XenditCheckerRunning(c)) << "no payment poller for the next vehicle";
    EXPECT_EQ(x.r.display.Screens().size(), screensAtReset) << "nothing shown over the standby screen";
    EXPECT_EQ(x.r.rig.field.Pulses(1), 0) << "the barrier was not opened for the next vehicle";
    EXPECT_EQ(logs.Count("stale task of cycle " + std::to_string(ended) + " dropped: "), 1u);
    {
      std::lock_guard<config::Transaction> lk(c.transaction);
      EXPECT_EQ(c.transaction.TransactionId, "") << "no answer stored into the next vehicle's record";
      EXPECT_EQ(c.transaction.TicketId, "");
    }
    EXPECT_TRUE(row.claimNext(c)) << "the next vehicle's step can start";
    EXPECT_EQ(x.r.rig.cloud.CountTo(sim::kCancelGateInPath), row.cancelsEntry ? 1u : 0u);
  }
}

// A card charged for a vehicle whose cycle ended before its gate-out was claimed: the
// money is never lost. The settlement row is written and the gate-out sent (and its
// pending row taken out again once accepted); the next vehicle's guard, the screens and
// the barrier are left alone.
TEST(StaleCycle, ChargedCardOfAnEndedCycleStillClosesItsExitAtTheCloud) {
  LogCapture logs;
  ExitRig x("out");
  Controller& c = x.c();
  c.flag.Reset();
  Priced(x);
  x.PricedForCard(5000, 0);
  x.r.rig.cloud.Route("POST", sim::kGateOutPath,
                      [](const sim::RecordedRequest&) { return sim::CloudReply(200, sim::GateOutData("TRX-OUT")); });
  const CycleTask charged = CycleTask::Current(c);
  resetControl(c);  // the vehicle backed away while the reader charged its card
  const size_t screensAtReset = x.r.display.Screens().size();
  std::thread task([&] {
    CycleScope scope(charged);
    stiDeductHandler(c, "BRI BRIZZI Card", "6013500100000001", 44000, "00aa", Error());
  });
  task.join();
  ASSERT_TRUE(Eventually([&] { return c.flowTasks.Count() == 0; }, milliseconds(10000)));
  EXPECT_EQ(x.r.rig.cloud.CountTo(sim::kGateOutPath), 1u) << "the charged card's exit is closed at the cloud";
  EXPECT_TRUE(logs.Has("card charged after its vehicle's cycle ended: its gate-out is sent all the same"));
  EXPECT_EQ(c.flag.GetGateOutState(), State::Ready) << "the next vehicle's guard is untouched";
  EXPECT_EQ(x.r.display.Screens().size(), screensAtReset);
  EXPECT_EQ(x.r.rig.field.Pulses(1), 0) << "the barrier was not opened for the next vehicle";
}

// The live cycle is untouched: the same steps without a reset store their guard.
TEST(StaleCycle, WithoutAResetTheTaskStoresAsBefore) {
  LogCapture logs;
  ExitRig x("out");
  Controller& c = x.c();
  c.flag.Reset();
  x.r.rig.cloud.Route("POST", sim::kCheckLprOutPath,
                      [](const sim::RecordedRequest&) { return sim::CloudReply(111, sim::LprOutcome{}.Data()); });
  checkLPR(c);
  EXPECT_EQ(c.flag.GetCheckLprState(), State::Done);
  EXPECT_TRUE(c.flag.GetLPRCheckedStatus());
  ASSERT_EQ(x.r.ScreensOf("alert").size(), 1u);
  EXPECT_EQ(x.r.ScreensOf("alert")[0].Text("custom_code"), "111");
  EXPECT_FALSE(logs.Has("stale task"));
}

// The help call at an exit with a known rate: the payment screen that announces the
// call is on its way when the lane is reset; the ask-help type and the later screens
// are not carried into the next cycle.
TEST(StaleCycle, HelpCallOfAnEndedCycleStoresNoAskType) {
  LogCapture logs;
  ExitRig x("out");
  Controller& c = x.c();
  c.flag.Reset();
  Priced(x);
  c.flag.SetParkingRateChecked(true);
  HeldAnswer held(x.r.display, "/payment", sim::Reply{200, "{}"});
  std::thread task([&] { emergencyButtonHandler(c); });
  ASSERT_TRUE(held.WaitArrived(milliseconds(10000)));
  const uint64_t ended = c.flag.Cycle();
  resetControl(c);
  const size_t screensAtReset = x.r.display.Screens().size();
  held.Release();
  task.join();
  ASSERT_TRUE(Eventually([&] { return c.flowTasks.Count() == 0; }, milliseconds(10000)));
  EXPECT_EQ(c.flag.GetAskHelpType(), "");
  EXPECT_EQ(x.r.display.Screens().size(), screensAtReset);
  EXPECT_TRUE(logs.Has("stale task of cycle " + std::to_string(ended) + " dropped: ask-help type"));
  EXPECT_EQ(x.r.rig.cloud.CountTo(sim::kAskHelpPath), 1u) << "the operator is still called";
}

// Loop guards: a handler of the ended cycle returns while the next vehicle's handler
// holds the guard; its Done does not release the next vehicle's claim.
struct LoopRow {
  const char* name;
  const char* heldPath;
  sim::Reply answer;
  std::function<void(Controller&)> prepare;
  void (*handler)(Lane&);
  CycleGuard guard;
};

TEST(StaleCycle, LoopHandlerOfAnEndedCycleLeavesTheNextClaimInPlace) {
  const std::vector<LoopRow> rows = {
      {"loop 1 fall waiting for the LPR answer", sim::kCheckLprInPath,
       sim::CloudReply(111, sim::LprOutcome{}.Data()), [](Controller&) {}, &loop1FallHandler, CycleGuard::kLoop1Fall},
      {"loop 1 rise waiting for the gate response", sim::kGateInResponsePath, sim::CloudReply(200),
       [](Controller& c) { c.flag.SetTransactionStatus(true); }, &loop1RiseHandler, CycleGuard::kLoop1Rise},
  };
  LogCapture logs;
  for (const LoopRow& row : rows) {
    SCOPED_TRACE(row.name);
    ExitRig x("in");
    Controller& c = x.c();
    c.flag.Reset();
    row.prepare(c);
    HeldAnswer held(x.r.rig.cloud, row.heldPath, row.answer);
    std::thread task([&] { row.handler(c); });
    ASSERT_TRUE(held.WaitArrived(milliseconds(10000)));
    resetControl(c);
    EXPECT_FALSE(CycleGuardHeld(c, row.guard)) << "the next vehicle's edge is taken";
    held.Release();
    task.join();
    EXPECT_FALSE(CycleGuardHeld(c, row.guard));
    EXPECT_EQ(c.flag.GetCheckLprState(), State::Ready);
    ASSERT_TRUE(Eventually([&] { return c.flowTasks.Count() == 0; }, milliseconds(10000)));
  }
}

// The flag record's cycle-bound forms on their own.
TEST(StaleCycle, FlagStoresAndClaimsNameTheirCycle) {
  config::Flag f;
  const uint64_t first = f.Cycle();
  uint64_t claimedIn = 0;
  ASSERT_TRUE(f.ClaimNow(Guard::GateOut, &claimedIn));
  EXPECT_EQ(claimedIn, first);
  f.Reset();
  EXPECT_NE(f.Cycle(), first);
  EXPECT_FALSE(f.SetStateIn(first, Guard::GateOut, State::Done));
  EXPECT_FALSE(f.SetLPRCheckedStatusIn(first, true));
  EXPECT_FALSE(f.SetTransactionStatusIn(first, true));
  EXPECT_FALSE(f.SetAskHelpTypeIn(first, "payment_cash"));
  EXPECT_EQ(f.ClaimIn(first, Guard::CheckLpr), config::Claim::Stale);
  EXPECT_EQ(f.ClaimParkingRateCheckIn(first), config::Claim::Stale);
  EXPECT_EQ(f.GetGateOutState(), State::Ready);
  EXPECT_EQ(f.GetCheckLprState(), State::Ready);
  EXPECT_FALSE(f.GetLPRCheckedStatus());
  EXPECT_FALSE(f.GetParkingRateChecked());
  const uint64_t now = f.Cycle();
  EXPECT_EQ(f.ClaimIn(now, Guard::CheckLpr), config::Claim::Claimed);
  EXPECT_EQ(f.ClaimIn(now, Guard::CheckLpr), config::Claim::Taken);
  EXPECT_TRUE(f.SetStateIn(now, Guard::CheckLpr, State::Done));
  EXPECT_EQ(f.GetCheckLprState(), State::Done);
  // EndCycle starts a new cycle without clearing the flags.
  f.EndCycle();
  EXPECT_FALSE(f.SetStateIn(now, Guard::CheckLpr, State::Ready));
  EXPECT_EQ(f.GetCheckLprState(), State::Done);
}

}  // namespace
}  // namespace zivarar::control
