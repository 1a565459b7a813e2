// Ticket QR codes at both lane types against a fake cloud and display: pricing an exit,
// the cash close-out, the entry, the guards between concurrent codes, and the lost
// scanner.
#include "lane/qr.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/exit_rig.h"

namespace zivarar::control {
namespace {

using config::State;
using std::chrono::milliseconds;
using testing::ExitRig;
using testing::LogCapture;

// The text "restart" reaches qrHandler in place of a scanned code and reports the scanner as lost.
// The 715 alert appears whether or not the operator could be called, but the process exit depends
// on the help request succeeding.
TEST(QrScanner, LostScannerCallsTheOperatorAndRestartsOnlyWhenTheHelpWentOut) {
  for (const bool helpAnswered : {true, false}) {
    SCOPED_TRACE(helpAnswered ? "help sent" : "help failed");
    ExitRig x;
    LogCapture logs;
    x.PlateRead();
    {
      std::lock_guard<config::Transaction> lk(x.c().transaction);
      x.c().transaction.TicketId = "TKT-7";
    }
    if (!helpAnswered) {
      x.r.rig.cloud.Route("POST", sim::kAskHelpPath, [](const sim::RecordedRequest&) { return sim::CloudReply(500); });
    }
    qrHandler(x.c(), "restart");
    EXPECT_EQ(x.Shown(), (std::vector<std::string>{"alert 715 Pemindai QR tidak terhubung\nSilahkan hubungi petugas"}));
    EXPECT_EQ(testing::FlowRig::IconName(x.r.display.Screens().at(0)), "ScannerTidakTerhubung");
    auto indicator = x.r.display.LastIndicator();
    ASSERT_TRUE(indicator);
    // No indicator at all may be reported as working. The loop alone would also pass if a field
    // were absent, so qr_reader is checked by name afterwards.
    for (const auto& [k, v] : indicator->form) EXPECT_NE(v, "true") << k;
    EXPECT_EQ(indicator->Field("qr_reader"), "false");
    EXPECT_TRUE(logs.Has("qr disconnected"));
    auto help = x.Requests(sim::kAskHelpPath);
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].Field("type"), "emergency_qrscannerdisconnected");
    EXPECT_EQ(help[0].Field("ticket_id"), "TKT-7");
    EXPECT_EQ(help[0].Field("transaction_id"), "TRX-LPR");
    if (helpAnswered) {
      EXPECT_EQ(x.r.Exits(), std::vector<int>{1});
      EXPECT_TRUE(logs.Has("Help sent. ask type: emergency_qrscannerdisconnected success"));
    } else {
      EXPECT_TRUE(x.r.Exits().empty());
      EXPECT_TRUE(logs.Has("Help sent. ask type: emergency_qrscannerdisconnected"));
    }
  }
}

// The scanner stays lost across the restarts that follow: the operator is called once
// for the fault, each start waits longer before it ends, and the status says so.
TEST(QrScanner, ALostScannerIsOneFaultAcrossRestarts) {
  ExitRig x;
  LogCapture logs;
  x.PlateRead();
  // Shortest wait in milliseconds before each exit. The wait grows from 3 at the first start to
  // 300 at the sixth and then stays there, which the repeated last value checks.
  const std::vector<int> units = {3, 10, 30, 60, 120, 300, 300};
  for (size_t run = 0; run < units.size(); ++run) {
    x.c().deviceLostThisRun = false;  // the next start of the process
    const auto start = std::chrono::steady_clock::now();
    qrHandler(x.c(), "restart");
    // Only a lower bound is checked, because a busy machine can make the wait longer but not
    // shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(units[run])) << run;
    EXPECT_EQ(x.r.Exits().size(), run + 1);
    EXPECT_TRUE(logs.Has("emergency_qrscannerdisconnected: device lost at start " + std::to_string(run + 1) +
                         " of this fault; the lane ends in "))
        << logs.text();
    // The ending text is shared between threads and has its own mutex, taken here for the read.
    std::lock_guard<std::mutex> lk(x.c().endingMu);
    EXPECT_NE(x.c().ending.find("device lost at start " + std::to_string(run + 1)), std::string::npos);
  }
  EXPECT_EQ(x.Requests(sim::kAskHelpPath).size(), 1u);
  EXPECT_TRUE(logs.Has("Help not sent again. ask type: emergency_qrscannerdisconnected"));
  // Two reports within one run end it once.
  x.c().deviceLostThisRun = false;
  qrHandler(x.c(), "restart");
  qrHandler(x.c(), "restart");
  EXPECT_EQ(x.r.Exits().size(), units.size() + 1);
  // A run that served a minute before the scanner went again: a new fault, a new call.
  x.c().deviceLostThisRun = false;
  // Moving the start time back makes the run look as if it had served long enough, without waiting
  // for it. The fault then counts as new, and the total of help requests goes from one to two.
  x.c().startedAt -= kServedRun;
  qrHandler(x.c(), "restart");
  EXPECT_EQ(x.Requests(sim::kAskHelpPath).size(), 2u);
}

// The rate answer carries a fee but no QRIS, so the first payment screen shows a placeholder while
// the code is generated in the background. The card reader is told to deduct in the meantime,
// leaving both ways to pay open.
TEST(QrExit, TicketPricesTheExitAndTheCardSessionStartsCharging) {
  ExitRig x;
  x.PlateRead();
  sim::RateOutcome rate;
  rate.plate_number = "B1234XYZ";
  rate.qris_value = "";
  x.RateAnswers(rate);
  x.r.rig.cloud.Route("POST", sim::kGenerateQrisPath,
                      [](const sim::RecordedRequest&) { return sim::CloudReply(200, sim::QrisData("QRIS-LATE")); });
  qrHandler(x.c(), "TKT0001");
  auto req = x.Requests(sim::kParkingRatePath);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Field("ticket_id"), "TKT0001");
  // A ticket scan has no card behind it, so the balance goes out empty.
  EXPECT_EQ(req[0].Field("card_balance"), "");
  auto pay = x.r.ScreensOf("payment");
  ASSERT_EQ(pay.size(), 1u);
  EXPECT_EQ(pay[0].Text("qris"), "loading");
  EXPECT_EQ(pay[0].Text("qris_message"), "QRIS dalam proses");
  EXPECT_EQ(x.Shown().at(0), "wait Memproses biaya parkir\nNOPOL: B1234XY\nID: TKT0001");
  EXPECT_EQ(x.reader.Calls(), (std::vector<std::string>{"state=deduct"}));
  // The code comes later and replaces the placeholder.
  ASSERT_TRUE(x.r.display.WaitForScreen("payment", milliseconds(3000), [](const sim::DisplayScreen& s) {
    return s.Text("qris") == "QRIS-LATE";
  }));
  std::lock_guard<config::Transaction> lk(x.c().transaction);
  EXPECT_EQ(x.c().transaction.TicketId, "TKT0001");
  EXPECT_EQ(x.c().transaction.LicensePlate, "B1234XYZ");  // the plate of the rate answer
  EXPECT_EQ(x.c().transaction.CardNumber, "");
}

TEST(QrExit, CodesThatArriveAtTheWrongTimeAreOnlyLogged) {
  // Each row puts the exit into one state in which a code must not start pricing. QRCAS shows that
  // the cash prefix has to match in full: with the fee known it is turned away like a ticket,
  // while QRCASH01 in the same state closes the exit.
  const struct {
    const char* name;
    bool vehicle, plateRead, rateKnown, rateBusy, done;
    const char* code;
    const char* log;
  } cases[] = {
      {"no vehicle", false, true, false, false, false, "TKT1", "QR detected, but no vehicle detected"},
      {"fee known", true, true, true, false, false, "TKT1", "QR detected, parking rate has checked"},
      {"five letters are no cash code", true, true, true, false, false, "QRCAS", "QR detected, parking rate has checked"},
      {"rate being asked", true, true, false, true, false, "TKT1",
       "QR detected, check parking rate has been taken by another process"},
      {"plate not read", true, false, false, false, false, "TKT1", "ticket detected, but LPR not detected"},
      {"already paid", true, true, false, false, true, "TKT1", "QR not executed. transaction already exist"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each row, so flags set for one case cannot decide the next.
    ExitRig x;
    LogCapture logs;
    x.r.SetLoop1(tc.vehicle);
    if (tc.plateRead) x.PlateRead();
    x.c().flag.SetParkingRateChecked(tc.rateKnown);
    if (tc.rateBusy) x.c().flag.SetCheckParkingRateState(State::Processing);
    x.c().flag.SetTransactionStatus(tc.done);
    qrHandler(x.c(), tc.code);
    EXPECT_TRUE(logs.Has(tc.log));
    // Ignoring a code means no cloud request of any kind and no screen, only the log line.
    EXPECT_EQ(x.r.rig.cloud.Requests().size(), 0u);
    EXPECT_TRUE(x.Shown().empty());
  }
}

TEST(QrExit, OfTwoCodesAtOnceOnlyOnePricesTheExit) {
  ExitRig x;
  LogCapture logs;
  x.PlateRead();
  // The 300 ms delay keeps the first request open while the second code arrives, so the two really
  // compete for the guard.
  x.RateAnswers(sim::RateOutcome{}, 200, 300);
  std::thread a([&] { qrHandler(x.c(), "TKT-A"); });
  std::thread b([&] { qrHandler(x.c(), "TKT-B"); });
  a.join();
  b.join();
  EXPECT_EQ(x.Requests(sim::kParkingRatePath).size(), 1u);
  // Either thread may win, and the loser may come while the rate is being asked or after it is
  // known. Each case has its own message, so the two counts are added and must make one.
  EXPECT_EQ(logs.Count("QR detected, check parking rate has been taken by another process") +
                logs.Count("QR detected, parking rate has checked"),
            1u);
}

TEST(QrExit, CashCodeClosesAPricedExitAndIsATicketBeforeThat) {
  ExitRig x;
  x.PlateRead();
  x.RateAnswers(sim::RateOutcome{});
  // Before a fee is known the attendant's code is just a ticket id.
  qrHandler(x.c(), "QRCASH01");
  ASSERT_EQ(x.Requests(sim::kParkingRatePath).size(), 1u);
  EXPECT_EQ(x.Requests(sim::kParkingRatePath)[0].Field("ticket_id"), "QRCASH01");

  // A failed close-out shows nothing and lets the attendant scan again.
  qrHandler(x.c(), "QRCASH01");  // the gate-out answers 500
  // Back at Ready, the guard can be claimed again, which the next scan of the same code relies on.
  EXPECT_EQ(x.c().flag.GetGateOutState(), State::Ready);
  EXPECT_EQ(x.r.ScreensOf("gate_out").size(), 0u);

  x.r.rig.cloud.Route("POST", sim::kGateOutPath,
                      [](const sim::RecordedRequest&) { return sim::CloudReply(200, sim::GateOutData("TRX-CASH")); });
  qrHandler(x.c(), "QRCASH01");
  auto out = x.Requests(sim::kGateOutPath);
  // The failed close-out counts as the first request, so the successful one is at index 1.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Field("qrcash"), "QRCASH01");
  EXPECT_EQ(out[1].Field("transaction_id"), "TRX-0001");
  EXPECT_EQ(out[1].Field("paymentcard_type"), "");
  EXPECT_EQ(x.c().flag.GetGateOutState(), State::Done);
  EXPECT_EQ(x.r.ScreensOf("gate_out").at(0).Text("prepaid_balance"), "");
  std::lock_guard<config::Transaction> lk(x.c().transaction);
  EXPECT_EQ(x.c().transaction.PaymentMethod, "Cash");
  // The id from the gate-out reply replaces TRX-0001, the id the request was sent with.
  EXPECT_EQ(x.c().transaction.TransactionId, "TRX-CASH");
}

TEST(QrExit, CashCodeWhileACardPaymentClosesTheExitLeavesItToTheCard) {
  ExitRig x;
  LogCapture logs;
  x.PlateRead();
  x.c().flag.SetParkingRateChecked(true);
  ASSERT_TRUE(x.c().flag.ClaimGateOut());  // the charged card's gate-out is under way
  qrHandler(x.c(), "QRCASH01");
  EXPECT_TRUE(logs.Has("gate out has taken by another process"));
  EXPECT_EQ(x.Requests(sim::kGateOutPath).size(), 0u);
  // The cash scan lost the claim and must not release it; resetting the guard here would let a
  // second gate-out start beside the card's.
  EXPECT_EQ(x.c().flag.GetGateOutState(), State::Processing);
}

TEST(QrExit, SlowRateAnswerAsksTheDriverToCallAnOperatorUntilItArrives) {
  ExitRig x;
  x.PlateRead();
  x.RateAnswers(sim::RateOutcome{}, 200, 1100);  // the server time-out is 400 ms here
  qrHandler(x.c(), "TKT0001");
  // The answer takes 1100 ms against a time-out of 400 ms, so the alert may be shown more than
  // once. Only its presence and content are fixed, not the count.
  const size_t alerts = x.r.ScreensOf("alert").size();
  EXPECT_GE(alerts, 1u);
  for (const auto& s : x.r.ScreensOf("alert")) {
    EXPECT_EQ(s.Text("custom_code"), "911");
    EXPECT_EQ(s.Text("message"), "Silakan tekan tombol bantuan untuk memanggil petugas");
  }
  // The payment screen has to come last, or the driver would be left looking at the call for help.
  EXPECT_EQ(x.r.display.LastScreen()->kind, "payment");
}

TEST(QrEntry, CodeIsTheGateInCredentialAndIsIgnoredWithoutAVehicleOrWhileBusy) {
  ExitRig x("in");
  LogCapture logs;
  x.PlateRead();
  x.r.rig.cloud.Route("POST", sim::kGateInPath,
                      [](const sim::RecordedRequest&) { return sim::CloudReply(200, sim::GateInOutcome{}.Data()); });
  x.c().flag.SetGateInState(State::Processing);
  qrHandler(x.c(), "MEMBER42");
  EXPECT_TRUE(logs.Has("gate in process is taken by another process"));
  // The guard is freed before the vehicle is removed, so the second scan can be turned away only
  // for the missing vehicle.
  x.c().flag.SetGateInState(State::Ready);
  x.r.SetLoop1(false);
  qrHandler(x.c(), "MEMBER42");
  EXPECT_EQ(x.Requests(sim::kGateInPath).size(), 0u);

  x.r.SetLoop1(true);
  qrHandler(x.c(), "MEMBER42");
  auto in = x.Requests(sim::kGateInPath);
  ASSERT_EQ(in.size(), 1u);
  // The code is sent as a ticket even though it reads like a membership number; the lane passes it
  // on unchanged in ticket_id.
  EXPECT_EQ(in[0].Field("credentials_type"), "ticket");
  EXPECT_EQ(in[0].Field("ticket_id"), "MEMBER42");
  EXPECT_EQ(in[0].Field("plate_number"), "B1234XY");
  EXPECT_TRUE(logs.Has("QR sent"));
  // The list covers all three scans, so this also proves that the two ignored ones showed nothing.
  EXPECT_EQ(x.Shown(), (std::vector<std::string>{"gate_in Selamat Datang"}));
  EXPECT_EQ(x.c().flag.GetGateInState(), State::Done);
  std::lock_guard<config::Transaction> lk(x.c().transaction);
  // The ticket id from the gate-in reply is kept, not the scanned MEMBER42.
  EXPECT_EQ(x.c().transaction.TicketId, "TKT-0001");
}

}  // namespace
}  // namespace zivarar::control
