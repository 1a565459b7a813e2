// The lane's event handlers: decision tables, the ticket gate-in, the help button, the
// indicator, the forced-open alert, the handler registration, and the field events held
// behind a ticket handling.
#include "lane/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/flow_rig.h"

namespace zivarar::control {
namespace {

using config::State;
using std::chrono::milliseconds;
using testing::Eventually;
using testing::FlowRig;
using testing::LogCapture;

// One row of the table below: the inputs as the lane would hold them and the exact help type
// string expected for them.
struct AskRow {
  AskTypeInputs in;
  std::string want;
};

// The rows pin precedence as well as results, since several inputs would match more than one rule.
// Both lane types give "help" when the plate check is still Processing or was never run (Ready),
// whatever the other fields say.
TEST(AskType, FirstMatchingRowOfTheLaneWins) {
  // Entry rows vary only the plate, the check state and the transaction id; the payment fields
  // keep their defaults.
  auto in = [](bool lpr, State guard, std::string trx) {
    AskTypeInputs a;
    a.laneType = "in";
    a.lprDetected = lpr;
    a.checkLprState = guard;
    a.transactionId = std::move(trx);
    return a;
  };
  // Exit rows add the parking rate result. The ticket id and the plate come last because they
  // matter only once the check is Done and no rate was found.
  auto out = [](State guard, int code, bool rate, std::string ticket, bool lpr) {
    AskTypeInputs a;
    a.laneType = "out";
    a.checkLprState = guard;
    a.parkingRateErrorCode = code;
    a.rateChecked = rate;
    a.ticketId = std::move(ticket);
    a.lprDetected = lpr;
    return a;
  };
  // Traced for the exit lane: Processing with code 313 is "help", so the check state comes before
  // the code. Done with 313 and a checked rate is "plate_not_similiar", so the code comes before
  // the rate. With code 0 the checked rate gives "payment_cash"; unchecked, a ticket id gives
  // "help", and neither ticket nor plate gives "lpr_out". The strings are compared exactly,
  // spelling included.
  const std::vector<AskRow> rows = {
      {in(true, State::Done, "TRX"), "help"},
      {in(false, State::Processing, "TRX"), "help"},
      {in(false, State::Done, "TRX"), "lpr"},
      {in(false, State::Ready, ""), "help"},
      {out(State::Processing, 313, true, "", false), "help"},
      {out(State::Done, 313, true, "TKT", true), "plate_not_similiar"},
      {out(State::Done, 0, true, "TKT", false), "payment_cash"},
      {out(State::Done, 0, false, "TKT", false), "help"},
      {out(State::Done, 0, false, "", false), "lpr_out"},
      {out(State::Ready, 0, false, "", true), "help"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Puts the row index into a failure message, as the rows have no names.
    SCOPED_TRACE(i);
    EXPECT_EQ(AskTypeFor(rows[i].in), rows[i].want);
  }
}

// The two lanes read the same flags differently. On entry a successful transaction is enough for
// kAlreadyPrinted, even with printed false; on exit success with printed false asks for the
// receipt instead. Without success, the entry lane needs a plate to start a gate-in, while the
// exit lane does nothing.
TEST(TicketButton, ActionPerLaneAndState) {
  struct Row {
    std::string lane;
    bool success, printed, lpr;
    TicketAction want;
  };
  const std::vector<Row> rows = {
      {"in", true, false, true, TicketAction::kAlreadyPrinted},
      {"in", false, false, true, TicketAction::kGateIn},
      {"in", false, false, false, TicketAction::kLprNotDetected},
      {"out", true, true, true, TicketAction::kAlreadyPrinted},
      {"out", true, false, true, TicketAction::kPrintReceipt},
      {"out", false, false, true, TicketAction::kNothing},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TicketActionFor(r.lane, r.success, r.printed, r.lpr), r.want) << r.lane << r.success << r.printed;
  }
}

// Puts the transaction in the state a finished plate check leaves on entry. It takes the
// transaction lock itself, so call it without holding that lock. The state flags are separate and
// stay untouched: a test that needs the check to be Done sets that too.
void DetectedVehicle(Controller& c) {
  std::lock_guard<config::Transaction> lk(c.transaction);
  c.transaction.LicensePlate = "B1234XY";
  c.transaction.LprData = "LPR-1";
  c.transaction.TransactionId = "TRX-1";
  c.transaction.LprDetected = true;
  c.transaction.InDateLocal = "2026-12-15 08:00:00";
}

// After a refusal the guard must return to Ready, or the driver's next press would be turned away
// as already in progress. The wait screen comes first, then the refusal with the cloud's code,
// 414, as custom_code.
TEST(TicketGateIn, RefusedShowsTheRefusalAndReleasesTheGuard) {
  FlowRig r("in");
  DetectedVehicle(r.c());
  r.rig.cloud.Route("POST", sim::kGateInPath, [](const sim::RecordedRequest&) { return sim::CloudReply(414); });
  ticketButtonHandler(r.c());
  auto screens = r.display.Screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].kind, "wait");
  EXPECT_EQ(screens[0].Text("message"), "Transaksi sedang diproses. Mohon tunggu...");
  EXPECT_EQ(screens[1].Text("custom_code"), "414");
  EXPECT_EQ(r.c().flag.GetGateInState(), State::Ready);
  auto req = r.rig.cloud.RequestsTo(sim::kGateInPath);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Field("credentials_type"), "ticket");
  EXPECT_EQ(req[0].Field("lpr_data"), "LPR-1");
  EXPECT_EQ(req[0].Field("vehicle_type"), "MOBIL");
}

// Unlike a refusal, the cloud has accepted this gate-in, so the guard stays at Processing and
// another press cannot start a second one for the same vehicle. The ticket id from the reply is
// kept, but the transaction does not count as successful and no gate_in screen appears.
TEST(TicketGateIn, PrintFailureKeepsTheGateInTaken) {
  FlowRig r("in");
  LogCapture logs;
  DetectedVehicle(r.c());
  r.rig.cloud.Route("POST", sim::kGateInPath, [](const sim::RecordedRequest&) {
    return sim::CloudReply(200, sim::GateInOutcome{}.Data());
  });
  ticketButtonHandler(r.c());  // no printer attached
  EXPECT_EQ(r.c().flag.GetGateInState(), State::Processing);
  EXPECT_FALSE(r.c().flag.GetTransactionStatus());
  EXPECT_TRUE(r.ScreensOf("gate_in").empty());
  // The fields are read under the same lock that guards their writes; it is held to the end of the
  // test.
  std::lock_guard<config::Transaction> lk(r.c().transaction);
  EXPECT_EQ(r.c().transaction.TicketId, "TKT-0001");
  EXPECT_EQ(r.c().transaction.TransactionId, "TRX-1");
}

// Three presses, each stopped by a different check. The guard is still Processing at the third
// press, yet the log names the printed ticket, so the success flag is looked at before the guard.
// None of the three may reach the cloud, hence the zero count at the end.
TEST(TicketGateIn, TakenGuardRefusesAndNotDetectedPlateIsLogged) {
  FlowRig r("in");
  LogCapture logs;
  ticketButtonHandler(r.c());
  EXPECT_TRUE(logs.Has("LPR not detected"));
  DetectedVehicle(r.c());
  r.c().flag.SetGateInState(State::Processing);
  ticketButtonHandler(r.c());
  EXPECT_TRUE(logs.Has("gate in process is taken by another process"));
  r.c().flag.SetTransactionStatus(true);
  ticketButtonHandler(r.c());
  EXPECT_TRUE(logs.Has("ticket already been printed"));
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kGateInPath), 0u);
}

// With a plate detected the entry lane asks for plain "help", and the request carries the
// transaction's own values so the operator can find the vehicle. One alert is shown before the
// call and another after it.
TEST(HelpButton, EntryLaneCallsWithTheTransactionValues) {
  FlowRig r("in");
  DetectedVehicle(r.c());
  emergencyButtonHandler(r.c());
  auto alerts = r.ScreensOf("alert");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].Text("message"), "Sedang memanggil petugas. Mohon tunggu...");
  EXPECT_EQ(FlowRig::IconName(alerts[0]), "ProsesMemanggilPetugas");
  EXPECT_EQ(alerts[1].Text("message"), "Berhasil memanggil petugas. Mohon tunggu...");
  EXPECT_EQ(FlowRig::IconName(alerts[1]), "BerhasilMemanggilPetugas");
  auto help = r.rig.cloud.RequestsTo(sim::kAskHelpPath);
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].Field("type"), "help");
  EXPECT_EQ(help[0].Field("lpr_data"), "LPR-1");
  EXPECT_EQ(help[0].Field("transaction_id"), "TRX-1");
  EXPECT_EQ(help[0].Field("date"), "2026-12-15 08:00:00");
}

// Check Done and a checked rate select "payment_cash", as in the table above. The call's progress
// and its failure are then shown on the payment screen, so the driver does not lose it to an
// alert.
TEST(HelpButton, ExitLaneCashCallKeepsThePaymentScreen) {
  FlowRig r("out");
  r.SetLoop1(false);  // no QRIS generation
  DetectedVehicle(r.c());
  {
    std::lock_guard<config::Transaction> lk(r.c().transaction);
    r.c().transaction.QRIS = "QR";
  }
  r.c().flag.SetCheckLprState(State::Done);
  r.c().flag.SetParkingRateChecked(true);
  r.rig.cloud.Route("POST", sim::kAskHelpPath, [](const sim::RecordedRequest&) { return sim::CloudReply(500); });
  emergencyButtonHandler(r.c());
  auto pay = r.ScreensOf("payment");
  ASSERT_EQ(pay.size(), 2u);
  EXPECT_EQ(pay[0].Text("message"), "Sedang memanggil petugas. Mohon tunggu...");
  EXPECT_EQ(pay[1].Text("message"), "Gagal memanggil Petugas");
  EXPECT_TRUE(r.ScreensOf("alert").empty());
  EXPECT_EQ(r.c().flag.GetAskHelpType(), "payment_cash");
  // at(0) throws when no request arrived, so the test fails there instead of reading past an empty
  // list.
  EXPECT_EQ(r.rig.cloud.RequestsTo(sim::kAskHelpPath).at(0).Field("type"), "payment_cash");
}

// No vehicle is set up here: the help button has to work on an empty lane too.
TEST(HelpButton, FailedCallShowsAlert913) {
  FlowRig r("in");
  r.rig.cloud.Route("POST", sim::kAskHelpPath, [](const sim::RecordedRequest&) { return sim::CloudReply(500); });
  emergencyButtonHandler(r.c());
  auto alerts = r.ScreensOf("alert");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1].Text("message"), "Gagal memanggil Petugas");
  EXPECT_EQ(alerts[1].Text("custom_code"), "913");
  EXPECT_EQ(FlowRig::IconName(alerts[1]), "GagalMemanggilPetugas");
}

// The two hooks stand in for the device probes and give opposite answers, so mixing up printer and
// network would show. A lost network is only reported: with the printer present, nothing asks for
// an exit.
TEST(Indicator, PrinterPresentReportsTheInputsAndTheNetwork) {
  FlowRig r("in");
  r.c().flowHooks.printerConnected = [] { return true; };
  r.c().flowHooks.networkConnected = [] { return false; };
  indicatorHandler(r.c(), true, false, true, false, false, true);
  auto ind = r.display.LastIndicator();
  ASSERT_TRUE(ind.has_value());
  EXPECT_EQ(ind->Field("loop_1"), "true");
  EXPECT_EQ(ind->Field("loop_2"), "false");
  EXPECT_EQ(ind->Field("limit_bottom"), "true");
  EXPECT_EQ(ind->Field("network"), "false");
  EXPECT_EQ(ind->Field("printer"), "true");
  EXPECT_TRUE(r.Exits().empty());
}

// The rig records the exit code instead of ending the process, which lets the test look at what
// happened before it: the indicator, one alert with code 714, and the help call that tells the
// operator why.
TEST(Indicator, MissingPrinterAlertsCallsAndRestarts) {
  FlowRig r("in");
  r.c().flowHooks.printerConnected = [] { return false; };
  indicatorHandler(r.c(), false, false, false, false, false, true);
  auto ind = r.display.LastIndicator();
  ASSERT_TRUE(ind.has_value());
  EXPECT_EQ(ind->Field("printer"), "false");
  auto alerts = r.ScreensOf("alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Text("message"), "Printer tidak terhubung");
  EXPECT_EQ(alerts[0].Text("custom_code"), "714");
  EXPECT_EQ(r.rig.cloud.RequestsTo(sim::kAskHelpPath).at(0).Field("type"), "emergency_printerdisconnected");
  EXPECT_EQ(r.Exits(), std::vector<int>{1});
}

// The same edge is raised twice. From "opening" the barrier was told to move, so no call is made;
// from "closed" nothing commanded it. Exactly one request therefore shows that the first rise
// stayed quiet.
TEST(ForcedOpen, BarrierLeavingTheBottomWithoutACommandCallsTheOperator) {
  FlowRig r("in");
  LogCapture logs;
  r.c().flag.SetGatePosition("opening");
  limitDownRiseHandler(r.c());
  r.c().flag.SetGatePosition("closed");
  limitDownRiseHandler(r.c());
  ASSERT_TRUE(logs.WaitFor("Help sent. ask type: emergency_gateforcedopen status: success", milliseconds(3000)));
  // The call runs as a background task; this gives it up to 3 s to finish before the requests are
  // counted.
  Eventually([&] { return r.c().flowTasks.Count() == 0; }, milliseconds(3000));
  auto help = r.rig.cloud.RequestsTo(sim::kAskHelpPath);
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].Field("type"), "emergency_gateforcedopen");
  EXPECT_TRUE(logs.Has("limit down rise, last gate position: closed"));
}

// The handler runs although loop 1 reads free, as when a vehicle only brushes the loop. No plate
// check is sent, and the cycle guard must be released again, or the next real arrival would be
// ignored.
TEST(LoopEvents, BouncingVehicleStartsNoCheck) {
  FlowRig r("in");
  LogCapture logs;
  r.SetLoop1(false);
  loop1FallHandler(r.c());
  EXPECT_TRUE(logs.Has("loop 1 bouncing detected"));
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kCheckLprInPath), 0u);
  EXPECT_FALSE(CycleGuardHeld(r.c(), CycleGuard::kLoop1Fall));
}

// The loop clears with the check Done but no transaction completed: the lane goes back to the
// standby screen and the check state to Ready, so that the next vehicle can be checked.
TEST(LoopEvents, VehicleBackingAwayResetsTheLane) {
  FlowRig r("in");
  DetectedVehicle(r.c());
  r.c().flag.SetCheckLprState(State::Done);
  loop1RiseHandler(r.c());
  ASSERT_EQ(r.display.Screens().size(), 1u);
  EXPECT_EQ(r.display.Screens()[0].kind, "standby");
  EXPECT_EQ(r.c().flag.GetCheckLprState(), State::Ready);
}

// Top limit, loop 2 fall and loop 2 rise record steps 3, 4 and 5. The lock state has to be
// "unlock" for the barrier to be closed at the end.
TEST(LoopEvents, PassageRecordsStepsAndClosesTheBarrier) {
  FlowRig r("in");
  LogCapture logs;
  r.c().flag.SetGateLockState("unlock");
  limitTopFallHandler(r.c());
  EXPECT_EQ(r.c().flag.GetGatePosition(), "opened");
  loop2FallHandler(r.c());
  loop2RiseHandler(r.c());
  ASSERT_TRUE(Eventually([&] { return r.Tracked().size() == 3; }, milliseconds(2000)));
  auto tracked = r.Tracked();  // each step is sent on its own task
  // Pairs sort by step number first, which makes the indexes below independent of the order in
  // which the tasks arrived.
  std::sort(tracked.begin(), tracked.end());
  EXPECT_EQ(tracked[0].first, 3);
  EXPECT_EQ(tracked[1].first, 4);
  EXPECT_EQ(tracked[2].first, 5);
  EXPECT_NE(tracked[2].second.find("anomaly: true"), std::string::npos) << "steps 1 and 2 missing";
  EXPECT_TRUE(logs.WaitFor("Close gate", milliseconds(2000)));
}

// The next vehicle stands on loop 1 while the last transaction is still marked successful. Its
// arrival is only logged; the barrier coming down then clears the lane and starts the check that
// was put off.
TEST(LoopEvents, WaitingVehicleIsCheckedOnceTheBarrierIsDown) {
  FlowRig r("in");
  LogCapture logs;
  r.SetLoop1(true);
  DetectedVehicle(r.c());
  r.c().flag.SetTransactionStatus(true);
  r.c().flag.SetLPRCheckedStatus(true);
  loop1FallHandler(r.c());
  EXPECT_TRUE(logs.Has("LPR has been checked, reset gate to retry the transaction"));
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kCheckLprInPath), 0u);
  r.rig.cloud.Route("POST", sim::kCheckLprInPath, [](const sim::RecordedRequest&) {
    return sim::CloudReply(200, sim::LprOutcome{}.Data());
  });
  limitDownFallHandler(r.c());
  EXPECT_EQ(r.c().flag.GetGatePosition(), "closed");
  ASSERT_TRUE(r.rig.cloud.WaitForCount(sim::kCheckLprInPath, 1, milliseconds(3000)));
  ASSERT_TRUE(r.display.WaitForScreen("wait", milliseconds(3000)).has_value());
  // Standby comes before the wait screen: the old transaction is reset first, and only then does
  // the new check begin.
  EXPECT_EQ(r.display.Screens().at(0).kind, "standby");
}

// The counterpart of the test above with the success flag unset: the vehicle on loop 1 is still in
// its own transaction, so a reset here would throw away TRX-1.
TEST(LoopEvents, BarrierDownWithoutSuccessOnlyRecordsThePosition) {
  FlowRig r("in");
  r.SetLoop1(true);
  DetectedVehicle(r.c());
  limitDownFallHandler(r.c());
  EXPECT_EQ(r.c().flag.GetGatePosition(), "closed");
  EXPECT_TRUE(r.display.Screens().empty());
  std::lock_guard<config::Transaction> lk(r.c().transaction);
  EXPECT_EQ(r.c().transaction.TransactionId, "TRX-1");
}

// The ticket handling (cloud, display, printer) runs beside the lane's executor: the
// field is still sampled, the help button is handled at once, a second press is refused,
// and the loop events seen meanwhile are taken only once it has returned, in order and
// spaced as they were seen.
TEST(TicketHold, FieldEventsSeenDuringTheTicketHandlingWaitForIt) {
  FlowRig r("in");
  LogCapture logs;
  Controller& c = r.c();
  sim::FieldSim& field = r.rig.field;
  // Holds the gate-in reply until the test lets it go. The shared future is copied into the route,
  // and if an assertion returns early, destroying the promise also wakes the waiting reply.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  r.rig.cloud.Route("POST", sim::kGateInPath, [released](const sim::RecordedRequest&) {
    released.wait_for(std::chrono::seconds(20));  // bounded: a failing test does not hang the server
    return sim::CloudReply(500);
  });
  RegisterLaneHandlers(c, *c.gpioHandler);
  c.gpioHandler->Start();
  std::this_thread::sleep_for(milliseconds(1100));  // past the start-up window
  field.SetLoop1(true);
  ASSERT_TRUE(r.rig.cloud.WaitForCount(sim::kCheckLprInPath, 1, milliseconds(5000)));
  // Wait for the work started by loop 1 to end before filling in the transaction by hand, so that
  // the two do not write it at the same time.
  ASSERT_TRUE(Eventually([&] { return c.flowTasks.Count() == 0; }, milliseconds(5000)));
  DetectedVehicle(c);

  field.PressTicket();
  ASSERT_TRUE(r.rig.cloud.WaitForCount(sim::kGateInPath, 1, milliseconds(5000)));
  field.PressHelp(milliseconds(150));
  ASSERT_TRUE(r.rig.cloud.WaitForCount(sim::kAskHelpPath, 1, milliseconds(5000))) << "the help button is not held";
  field.SetLoop2(true);
  // Wait until the change has been sampled, so that the 600 ms below separates two events the lane
  // really saw.
  ASSERT_TRUE(Eventually([&] { return c.gpioHandler->GetLoop2State(); }, milliseconds(1000)));
  std::this_thread::sleep_for(milliseconds(600));
  field.SetLoop2(false);
  ASSERT_TRUE(Eventually([&] { return !c.gpioHandler->GetLoop2State(); }, milliseconds(1000)));
  field.PressTicket();
  ASSERT_TRUE(logs.WaitFor("ticket button handling still in progress", milliseconds(2000)));
  // This must be checked before the release; afterwards the held events may run at any moment.
  EXPECT_TRUE(r.Tracked().empty()) << "loop 2 is held behind the ticket handling";

  // Taken before the release, so the measured span cannot come out too short. Loop 2 was held for
  // at least 600 ms, and the 400 ms bound below leaves room for timing jitter.
  const auto releasedAt = std::chrono::steady_clock::now();
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return r.Tracked().size() == 2; }, milliseconds(5000)));
  EXPECT_GE(std::chrono::steady_clock::now() - releasedAt, milliseconds(400)) << "spaced as seen, not at once";
  auto tracked = r.Tracked();
  // Not sorted, unlike in the passage test: the order of arrival is part of what is checked here.
  EXPECT_EQ(tracked[0].first, 4);
  EXPECT_EQ(tracked[1].first, 5);
  // Still one: the second press was refused outright, not queued behind the first.
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kGateInPath), 1u);
  // Stops the sampling while the controller and the rig that its handlers use still exist.
  c.gpioHandler->Stop();
}

// Registration alone is checked; the handler is not started and no event is fired. An empty slot
// converts to false, so one forgotten assignment fails the whole expression.
TEST(Registration, EveryEventSlotIsFilled) {
  FlowRig r("in");
  gpio::GpioHandler& h = *r.c().gpioHandler;
  RegisterLaneHandlers(r.c(), h);
  EXPECT_TRUE(h.onLimitDownFallHandler && h.onLimitDownRiseHandler && h.onLimitTopFallHanlder &&
              h.onLimitTopRiseHanlder && h.onLoop1FallHandler && h.onLoop1RiseHandler && h.onLoop2FallHandler &&
              h.onLoop2RiseHandler && h.onIndicatorHandler && h.onEmergencyButtonHandler &&
              h.onTicketButtonHandler);
}

}  // namespace
}  // namespace zivarar::control
