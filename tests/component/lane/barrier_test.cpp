// Barrier commands against the field model and a fake cloud.
#include "lane/barrier.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/case_name.h"
#include "support/controller_rig.h"
#include "support/log_capture.h"

namespace zivarar::control {
namespace {

using std::chrono::milliseconds;
using zivarar::testing::ControllerRig;
using zivarar::testing::Eventually;
using zivarar::testing::LogCapture;

// CountTo and RequestsTo match on this path, so the checks for "no help request" only hold for
// requests posted here.
constexpr const char* kAskHelp = "/api/v2/gate/ask-help";

TEST(BarrierWatchDecision, HelpOnceThenWaitUntilThere) {
  const auto t0 = std::chrono::steady_clock::now();
  // The watch gets its deadline at construction and the current instant with each Next call, so
  // the test can walk through a minute of made-up time without sleeping.
  BarrierWatch w{t0 + milliseconds(10000)};
  EXPECT_EQ(w.Next(false, t0), BarrierWatch::Step::kWait);
  EXPECT_EQ(w.Next(false, t0 + milliseconds(9999)), BarrierWatch::Step::kWait);
  // The deadline itself already counts as too late: 9999 ms still waits, 10000 ms asks for help.
  EXPECT_EQ(w.Next(false, t0 + milliseconds(10000)), BarrierWatch::Step::kHelp);
  // The watch remembers that it has asked, so the calls on w depend on their order. From here on
  // it waits, even at 60000 ms.
  EXPECT_EQ(w.Next(false, t0 + milliseconds(10100)), BarrierWatch::Step::kWait);
  EXPECT_EQ(w.Next(false, t0 + milliseconds(60000)), BarrierWatch::Step::kWait);
  // Arrival ends the watch after help was asked too. The instant lies before the previous one,
  // which makes no difference once the barrier is there.
  EXPECT_EQ(w.Next(true, t0 + milliseconds(12000)), BarrierWatch::Step::kDone);
  // A new watch is needed because w has used up its one help step. Its first call comes at 20000
  // ms, past the deadline of 10000 ms, and arrival still comes before help.
  BarrierWatch quick{t0 + milliseconds(10000)};
  EXPECT_EQ(quick.Next(true, t0 + milliseconds(20000)), BarrierWatch::Step::kDone) << "there: no help";
}

// Members are built in this order and destroyed in reverse: the log capture is in place before the
// controller exists and outlives it, so lines from start-up and shutdown are caught as well.
class Barrier : public ::testing::Test {
 protected:
  LogCapture logs;
  ControllerRig rig;
  // Bound through rig, so it has to stay declared below it.
  Controller& c = *rig.c;
};

TEST_F(Barrier, OpenReachesTheTopWithoutHelp) {
  openGate(c);
  // Read straight after the call with no waiting, so openGate has to set the position before it
  // returns.
  EXPECT_EQ(c.flag.GetGatePosition(), "opening");
  // The arrival is reported later than the command, so the test waits for this line before it
  // looks at the field model.
  ASSERT_TRUE(logs.WaitFor("gate opened", milliseconds(3000)));
  EXPECT_TRUE(rig.field.BarrierUp());
  // Pulses(1) counts open pulses and Pulses(2) close pulses; one command must give exactly one.
  EXPECT_EQ(rig.field.Pulses(1), 1);
  EXPECT_TRUE(logs.Has("Open gate."));
  std::this_thread::sleep_for(milliseconds(700));  // past the verification time-out
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 0u);
}

TEST_F(Barrier, StuckBarrierRaisesOneHelpRequestAndTheWatchGoesOn) {
  rig.SetTransaction("B 1234 XYZ", "TCK-1", "TRX-1");
  // Set before the command, otherwise the barrier could already be on its way up.
  rig.field.SetBarrierStuck(true);
  openGate(c);
  ASSERT_TRUE(rig.cloud.WaitForCount(kAskHelp, 1, milliseconds(3000)));
  // The cloud records a request before its answer has been handled, so the count alone is too
  // early a signal. This line comes after the answer, and the error line checked next has to be
  // there by then.
  ASSERT_TRUE(logs.WaitFor("Help sent. ask type: emergency_failgateopen status: success", milliseconds(2000)));
  EXPECT_TRUE(logs.Has("[ERROR] [CONTROL]: fail to open gate"));
  auto req = rig.cloud.RequestsTo(kAskHelp).at(0);
  EXPECT_EQ(req.Field("type"), "emergency_failgateopen");
  EXPECT_EQ(req.Field("title"), "Sistem gagal membuka barrier di Pintu 1 Mall");
  EXPECT_EQ(req.Field("message"), "Segera menuju ke Pintu 1 Mall");
  EXPECT_EQ(req.Field("lpr_data"), "B 1234 XYZ");
  EXPECT_EQ(req.Field("ticket_id"), "TCK-1");
  EXPECT_EQ(req.Field("transaction_id"), "TRX-1");
  EXPECT_EQ(req.Field("gate_id"), "G01");
  // SetTransaction passes no entry date, so only the presence of the field is checked.
  // CloseGateHelpWhenTheBarrierStaysUp compares an exact date.
  EXPECT_FALSE(req.Field("date").empty());

  // Gives a watch that repeats its request the time to do so; a second request would raise the
  // count to 2.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 1u) << "at most one help request per command";
  EXPECT_FALSE(logs.Has("gate opened"));
  rig.field.SetBarrierStuck(false);
  rig.field.ForceBarrierUp();  // the operator lifts it: the watch still sees it
  EXPECT_TRUE(logs.WaitFor("gate opened", milliseconds(3000)));
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 1u);
}

TEST_F(Barrier, CloseReachesTheBottom) {
  rig.field.ForceBarrierUp();
  // The controller learns the position through its GPIO inputs, a little after the field model
  // changes. Closing before that would start from an outdated limit switch.
  ASSERT_TRUE(Eventually([&] { return c.gpioHandler->GetLimitUpState(); }, milliseconds(2000)));
  closeGate(c);
  EXPECT_EQ(c.flag.GetGatePosition(), "closing");
  ASSERT_TRUE(logs.WaitFor("gate closed", milliseconds(3000)));
  EXPECT_EQ(rig.field.Pulses(2), 1);
  // An open pulse here would mean that the close was taken back, as it is for a vehicle on loop 2.
  EXPECT_EQ(rig.field.Pulses(1), 0);
  EXPECT_FALSE(logs.Has("loop 2 redetected while closing gate"));
}

TEST_F(Barrier, VehicleUnderTheClosingBarrierReopensIt) {
  rig.field.ForceBarrierUp();
  ASSERT_TRUE(Eventually([&] { return c.gpioHandler->GetLimitUpState(); }, milliseconds(2000)));
  rig.field.SetLoop2(true);
  // Loop 2 has to be seen as occupied before the close is given, or the barrier could get down
  // before the vehicle is noticed.
  ASSERT_TRUE(Eventually([&] { return c.gpioHandler->GetLoop2State(); }, milliseconds(2000)));
  closeGate(c);
  ASSERT_TRUE(logs.WaitFor("loop 2 redetected while closing gate", milliseconds(2000)));
  // The re-open can follow after closeGate has returned, so the pulse and the position are polled
  // rather than read once.
  ASSERT_TRUE(Eventually([&] { return rig.field.Pulses(1) == 1; }, milliseconds(2000))) << "re-opened";
  EXPECT_TRUE(Eventually([&] { return c.flag.GetGatePosition() == "opening"; }, milliseconds(2000)));
  ASSERT_TRUE(logs.WaitFor("gate opened", milliseconds(3000)));
  // The re-open supersedes the close: its watch ends without calling anyone, however
  // long the vehicle stands under the raised barrier.
  EXPECT_TRUE(logs.WaitFor("barrier close watch ended: a newer barrier command was given", milliseconds(1000)));
  std::this_thread::sleep_for(milliseconds(1000));  // past the close watch's time-out
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 0u);
  EXPECT_FALSE(logs.Has("gate closed"));
  rig.field.SetLoop2(false);
  ASSERT_TRUE(Eventually([&] { return !c.gpioHandler->GetLoop2State(); }, milliseconds(2000)));
  // With loop 2 free the same command goes through, which shows that the superseded close leaves
  // nothing behind that blocks a later one.
  closeGate(c);
  EXPECT_TRUE(logs.WaitFor("gate closed", milliseconds(3000)));
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 0u);
}

// An open followed by a close before the barrier got to the top: the open's watch ends
// quietly, the close's watch sees the barrier down.
TEST_F(Barrier, OpenSupersededByACloseRaisesNoAlarm) {
  // Slow travel widens the gap between leaving the bottom and reaching the top, so that the close
  // below can overtake the open.
  rig.field.SetTravelTime(milliseconds(1500));
  openGate(c);
  // The open pulse is over and the barrier on its way up.
  ASSERT_TRUE(Eventually([&] { return rig.field.Pulses(1) == 1 && rig.field.BarrierPosition() > 0.05; },
                         milliseconds(2000)));
  closeGate(c);
  // The text names the open watch. The close watch must keep running, as it has to report the
  // barrier down.
  ASSERT_TRUE(logs.WaitFor("barrier open watch ended: a newer barrier command was given", milliseconds(2000)));
  ASSERT_TRUE(logs.WaitFor("gate closed", milliseconds(3000)));
  // An open watch that was still alive would reach its time-out in this pause and ask for help.
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 0u);
  EXPECT_FALSE(logs.Has("gate opened"));
}

// A barrier that never moves: one help request, then the watch gives up at its limit
// instead of polling for ever.
TEST_F(Barrier, StuckBarrierWatchEndsAtItsLimit) {
  // Set before openGate so that the new watch runs with it. The limit is longer than the
  // verification time-out, so the help request still comes first.
  c.barrierTiming.watchLimit = milliseconds(1500);
  rig.field.SetBarrierStuck(true);
  openGate(c);
  // The text gives whole seconds, rounded down: 1500 ms is reported as 1 s.
  ASSERT_TRUE(logs.WaitFor("barrier open watch ended: not there after 1 s", milliseconds(4000)));
  // The log line shows the decision to give up; the task count falling to 0 shows that the task
  // itself has ended.
  EXPECT_TRUE(Eventually([&] { return c.barrierTasks.Count() == 0; }, milliseconds(1000)));
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 1u);
  rig.field.SetBarrierStuck(false);
}

TEST_F(Barrier, CloseGateHelpWhenTheBarrierStaysUp) {
  {
    // The transaction is its own lock. The block releases it before closeGateHelp runs, which
    // needs the same fields for its request.
    std::lock_guard<config::Transaction> lk(c.transaction);
    c.transaction.LprData = "B 9 LPR";
    c.transaction.TicketId = "TCK-9";
    c.transaction.TransactionId = "TRX-9";
    // Written directly because SetTransaction takes only three values. It comes back below as the
    // "date" of the request.
    c.transaction.InDateLocal = "2026-12-15 07:00:00";
  }
  rig.field.ForceBarrierUp();
  ASSERT_TRUE(Eventually([&] { return c.gpioHandler->GetLimitUpState(); }, milliseconds(2000)));
  auto t0 = std::chrono::steady_clock::now();
  // Runs on the calling thread and takes its limit in seconds. With 1 it must hold the caller for
  // about a second; the check allows 50 ms less. The request is complete on return, so the count
  // needs no waiting.
  closeGateHelp(c, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(950));
  ASSERT_EQ(rig.cloud.CountTo(kAskHelp), 1u);
  auto req = rig.cloud.RequestsTo(kAskHelp).at(0);
  EXPECT_EQ(req.Field("type"), "emergency_closegate");
  EXPECT_EQ(req.Field("title"), "Barrier di Pintu 1 Mall terbuka terlalu lama");
  EXPECT_EQ(req.Field("message"), "Segera menutup Pintu 1 Mall melalui aplikasi");
  EXPECT_EQ(req.Field("lpr_data"), "B 9 LPR");
  EXPECT_EQ(req.Field("date"), "2026-12-15 07:00:00");
  EXPECT_TRUE(logs.Has("ask help closing gate success"));

  // Down before the time is up: nothing is sent.
  rig.field.ForceBarrierDown();
  // The 5 s leave time for the lowered barrier to be noticed. The count stays at the 1 from the
  // first call.
  std::thread down([&] { closeGateHelp(c, 5); });
  down.join();
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 1u);
}

// The lock state keeps the barrier up on purpose: no open-too-long alarm, also when the
// lane is locked while the watch runs.
TEST_F(Barrier, NoOpenTooLongAlarmInTheLockState) {
  rig.field.ForceBarrierUp();
  ASSERT_TRUE(Eventually([&] { return c.gpioHandler->GetLimitUpState(); }, milliseconds(2000)));
  c.flag.SetGateLockState("lock");
  // Locked before the call: the watch must not start at all.
  closeGateHelp(c, 1);
  c.flag.SetGateLockState("unlock");
  std::thread later([&] { closeGateHelp(c, 1); });
  std::this_thread::sleep_for(milliseconds(300));
  // The lock comes 300 ms into a limit of 1 s, so the running watch has to notice it before the
  // remaining 700 ms are over.
  c.flag.SetGateLockState("lock");
  later.join();
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 0u);
  // One line from each call, the one locked beforehand and the one locked on the way.
  EXPECT_EQ(logs.Count("gate in lock state: the barrier stays up, no open-too-long watch"), 2u);
}

TEST_F(Barrier, ForcedOpenHelpRequestText) {
  // With all transaction values empty the request must still go out, and its title and message
  // depend on the gate alone.
  rig.SetTransaction("", "", "");
  ASSERT_TRUE(SendTransactionHelp(c, "emergency_gateforcedopen"));
  auto req = rig.cloud.RequestsTo(kAskHelp).at(0);
  EXPECT_EQ(req.Field("title"), "Barrier di Pintu 1 Mall dibuka secara paksa");
  EXPECT_EQ(req.Field("message"), "Segera menuju ke Pintu 1 Mall");
  // The request carries the field "type" twice.
  EXPECT_EQ(req.Fields("type").size(), 2u);
}

// A refused or unreachable help request is logged and not retried.
struct HelpFailure {
  const char* name;
  sim::Reply reply;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HelpFailure. Without it a failing case is shown as raw bytes.
void PrintTo(const HelpFailure& f, std::ostream* os) {
  *os << "help request " << f.name << ": ";
  // A dropped connection has no status or body to show.
  if (f.reply.drop) {
    *os << "connection closed without an answer";
  } else {
    *os << "HTTP " << f.reply.status << " " << f.reply.content_type << " body " << f.reply.body;
  }
}

// Does not share the Barrier fixture, so the test builds its own log capture and rig, in the same
// order as there.
class BarrierHelpFailure : public ::testing::TestWithParam<HelpFailure> {};

TEST_P(BarrierHelpFailure, LoggedNotRetried) {
  LogCapture logs;
  ControllerRig rig;
  // Queued before the close, so that it answers the first help request.
  rig.cloud.Queue("POST", kAskHelp, GetParam().reply);
  rig.field.ForceBarrierUp();
  ASSERT_TRUE(Eventually([&] { return rig.c->gpioHandler->GetLimitUpState(); }, milliseconds(2000)));
  // Stuck only once the controller sees the barrier at the top; the close then cannot reach the
  // bottom and runs into its time-out.
  rig.field.SetBarrierStuck(true);
  closeGate(*rig.c);
  ASSERT_TRUE(logs.WaitFor("Help sent. ask type: emergency_failclosegate status: failed", milliseconds(4000)));
  // A failed request is logged as an error here, while the cycle monitor logs its failed request
  // at INFO.
  EXPECT_TRUE(logs.Has("[ERROR] [CONTROL]: Help sent. ask type: emergency_failclosegate status: failed"));
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(rig.cloud.CountTo(kAskHelp), 1u);
  // Let the barrier down so that the watch ends with the test.
  rig.field.SetBarrierStuck(false);
  rig.field.ForceBarrierDown();
  EXPECT_TRUE(logs.WaitFor("gate closed", milliseconds(3000)));
}

// The refusal arrives with HTTP 200 and a code of 500 in its body, so the HTTP status alone does
// not make a request successful.
INSTANTIATE_TEST_SUITE_P(
    Barrier, BarrierHelpFailure,
    ::testing::Values(HelpFailure{"refused", sim::Reply{200, R"({"code":500,"status":0,"message":"no operator"})"}},
                      HelpFailure{"dropped", sim::Reply{200, "", "application/json", 0, true}},
                      HelpFailure{"not_json", sim::Reply{502, "<html>bad gateway</html>", "text/html"}}),
    testing::NameOfCase());

}  // namespace
}  // namespace zivarar::control
