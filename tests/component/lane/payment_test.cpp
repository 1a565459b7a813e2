// Prepaid card payments against a fake cloud, display, companion program and a
// recording card reader session: pricing by card, every deduct outcome, the records of
// a charged card, and the entry by card.
#include "lane/payment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/exit_rig.h"

namespace zivarar::control {
namespace {

using config::State;
using std::chrono::milliseconds;
using testing::Eventually;
using testing::ExitRig;
using testing::LogCapture;

// The card number also serves as the ticket id at entry and exit, so the tests look for it in both
// fields.
constexpr const char* kCard = "6013500100001111";
constexpr const char* kCardType = "BRI BRIZZI Card";
// Written as Shown() gives a screen: kind, then the code if there is one, then the message, as in
// "alert 911 ...".
constexpr const char* kTapOrQris = "payment Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran";

// The rate reply carries plate B1234XYZ while the LPR reading is B1234XY. The payment screen takes
// the plate from the reply, but the request and the stored transaction keep the reading.
TEST(CardRead, PricesTheExitWithTheCardAsTicketAndSwitchesToCharging) {
  ExitRig x;
  x.PlateRead();
  sim::RateOutcome rate;
  rate.plate_number = "B1234XYZ";
  x.RateAnswers(rate);
  stiOut(x.c(), kCardType, kCard, 50000);

  auto req = x.Requests(sim::kParkingRatePath);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Field("ticket_id"), kCard);
  EXPECT_EQ(req[0].Field("card_balance"), "50000");
  EXPECT_EQ(req[0].Field("plate_number"), "B1234XY");
  EXPECT_EQ(req[0].Field("lpr_data"), "LPR-1");
  EXPECT_EQ(x.Shown(), (std::vector<std::string>{"wait Memproses biaya parkir\nNOPOL: B1234XY\nID: " +
                                                     std::string(kCard),
                                                 kTapOrQris}));
  auto pay = x.r.ScreensOf("payment").at(0);
  EXPECT_EQ(pay.Text("license_plate"), "B1234XYZ");
  EXPECT_EQ(pay.Text("qris"), rate.qris_value);
  // Moving the reader to deducting is the only call made; "checked=false" appears only when a read
  // is turned down or the rate fails.
  EXPECT_EQ(x.reader.Calls(), (std::vector<std::string>{"state=deduct"}));
  EXPECT_TRUE(x.c().flag.GetParkingRateChecked());
  EXPECT_EQ(x.c().flag.GetCheckParkingRateState(), State::Done);
  // The card and the QRIS are both open for payment from here on, so the QRIS checker runs beside
  // the reader.
  EXPECT_TRUE(XenditCheckerRunning(x.c()));
  // Declared after the rig, so the lock is released before the rig is torn down.
  std::lock_guard<config::Transaction> lk(x.c().transaction);
  EXPECT_EQ(x.c().transaction.TicketId, kCard);
  EXPECT_EQ(x.c().transaction.CardNumber, kCard);
  EXPECT_EQ(x.c().transaction.CardBalance, 50000u);
  EXPECT_EQ(x.c().transaction.TransactionId, "TRX-0001");
  EXPECT_EQ(x.c().transaction.Price, 5000);
  EXPECT_EQ(x.c().transaction.OutDate, "2026-12-15 10:30:15.5");
  EXPECT_EQ(x.c().transaction.LicensePlate, "B1234XY");  // the LPR reading stays
}

// A card is priced only after the plate is read and only while the fee is unknown. Otherwise the
// reader gets checked=false, which lets the same card be read again, and neither cloud nor driver
// notices anything.
TEST(CardRead, RefusedReadsAreOnlyLoggedAndTheCardIsReadAgain) {
  const struct {
    const char* name;
    bool plateRead;
    bool rateKnown;
    const char* log;
  } cases[] = {
      {"plate not read", false, false, "pre-paid card detected, but LPR not detected"},
      {"fee already known", true, true, "pre-paid card detected, but has already checked parking rate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each case, so flags and reader calls do not carry over.
    ExitRig x;
    LogCapture logs;
    if (tc.plateRead) x.PlateRead();
    x.c().flag.SetParkingRateChecked(tc.rateKnown);
    stiOut(x.c(), kCardType, kCard, 50000);
    EXPECT_TRUE(logs.Has(tc.log));
    EXPECT_EQ(x.reader.Calls(), (std::vector<std::string>{"checked=false"}));
    EXPECT_EQ(x.Requests(sim::kParkingRatePath).size(), 0u);
    EXPECT_TRUE(x.Shown().empty());
  }
}

TEST(CardRead, FreeExitClosesWithoutChargingAndAFailedRateFreesTheLane) {
  {
    ExitRig x;
    x.PlateRead();
    sim::RateOutcome free;
    // A fee of zero skips the payment screen and goes straight to gate-out, since there is nothing
    // to deduct.
    free.parking_rate = "0";
    x.RateAnswers(free);
    x.r.rig.cloud.Route("POST", sim::kGateOutPath,
                        [](const sim::RecordedRequest&) { return sim::CloudReply(200, sim::GateOutData("TRX-F")); });
    stiOut(x.c(), kCardType, kCard, 50000);
    EXPECT_EQ(x.Requests(sim::kGateOutPath).size(), 1u);
    EXPECT_EQ(x.r.ScreensOf("payment").size(), 0u);
    EXPECT_EQ(x.r.ScreensOf("gate_out").size(), 1u);
    // The reader calls may come after the handler has returned, so the test waits for two of them
    // before it checks that none is a deduct.
    ASSERT_TRUE(Eventually([&] { return x.reader.Calls().size() >= 2; }, milliseconds(2000)));
    for (const auto& call : x.reader.Calls()) EXPECT_NE(call, "state=deduct");
  }
  {
    ExitRig x;
    LogCapture logs;
    x.PlateRead();
    x.RateAnswers(sim::RateOutcome{}, 500);
    stiOut(x.c(), kCardType, kCard, 50000);
    EXPECT_TRUE(logs.Has("check parking rate failed"));
    // The order counts: the read is first marked as not used, then the reader goes back to reading
    // cards. With the guard Ready again, the next tap can ask for the rate anew.
    EXPECT_EQ(x.reader.Calls(), (std::vector<std::string>{"checked=false", "state=readcard"}));
    EXPECT_FALSE(x.c().flag.GetParkingRateChecked());
    EXPECT_EQ(x.c().flag.GetCheckParkingRateState(), State::Ready);
  }
}

// Three groups: errors that send the driver to QRIS (911 and a payment screen), errors that ask
// for the same card again, and errors that show nothing. An empty icon means that the first screen
// is no alert or that there is none.
TEST(DeductOutcome, EachReaderErrorGivesTheDriverItsScreen) {
  const std::string qrisPrompt = "Silahkan melakukan pembayaran menggunakan QRIS";
  const struct {
    std::string error;
    std::vector<std::string> screens;
    std::string icon;  // of the first screen, when it is an alert
  } cases[] = {
      {"no-card", {}, ""},
      {"read timeout", {"alert 911 " + qrisPrompt, "payment " + qrisPrompt}, "PembayaranQRIS"},
      {"011001", {"alert 911 " + qrisPrompt, "payment " + qrisPrompt}, "PembayaranQRIS"},
      {"011003", {"alert 911 " + qrisPrompt, "payment " + qrisPrompt}, "PembayaranQRIS"},
      {"011002", {kTapOrQris}, ""},
      // The balance shown is the one of the card that fell short.
      {"011004",
       {"alert 612 Saldo Anda tidak cukup",
        "payment Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 4.500"},
       "SaldoTidakCukup"},
      {"011005", {"alert 011005 Mohon tap kembali kartu sebelumnya"}, "TapKartuKembali"},
      {"011006", {"alert 011006 Mohon tap kembali kartu sebelumnya"}, "TapKartuKembali"},
      {"011010", {"alert 011010 Mohon tap kembali kartu sebelumnya"}, "TapKartuKembali"},
      {"011008", {}, ""},
      {"deduct failed : data is from get last transaction (last succeeded transaction)", {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    ExitRig x;
    x.PricedForCard(5000, 1000);
    // Only 011004 comes with a card and a balance. The 4500 is below the total of 5000 + 1000 =
    // 6000, and it must be this value that appears in the message.
    stiDeductHandler(x.c(), tc.error == "011004" ? kCardType : "", "", tc.error == "011004" ? 4500 : 0, "",
                     Error(tc.error));
    EXPECT_EQ(x.Shown(), tc.screens);
    if (!tc.icon.empty()) {
      EXPECT_EQ(testing::FlowRig::IconName(x.r.display.Screens().at(0)), tc.icon);
    }
    // Runs zero times for the errors without a payment screen; where there is one, it must repeat
    // the known QRIS and the full total.
    for (const auto& s : x.r.ScreensOf("payment")) {
      EXPECT_EQ(s.Text("qris"), "QRIS-X");
      EXPECT_EQ(s.Text("total_price"), "Rp 6.000");
    }
    // Nothing was charged: no gate-out, no records.
    EXPECT_EQ(x.Requests(sim::kGateOutPath).size(), 0u);
    // The guard must stay free, or a second tap or a QRIS payment could not close the exit.
    EXPECT_EQ(x.c().flag.GetGateOutState(), State::Ready);
    EXPECT_EQ(x.dir.Read("log_failed_transaction.csv"), "");
    EXPECT_FALSE(std::filesystem::exists(x.dir.File("log_deduct")));
  }
}

// The file name is worked out from the present time and the gate, so this finds the file only
// while the handler's time and this one give the same name.
std::string SettlementFile(const ExitRig& x) {
  return x.dir.Read("log_deduct/" + SettlementFileName(Clock::now(), "G01"));
}

// The files are read inside the gate-out route, at the moment the cloud gets the request. That
// proves the order: settlement and undelivered row first, then the cloud, so a crash in between
// would not lose the charge.
TEST(DeductOutcome, ChargedCardIsOnDiskBeforeTheCloudHearsAndTheDeliveredRowGoes) {
  ExitRig x;
  x.PricedForCard(5000, 1000);
  std::string settlementAtGateOut, failedAtGateOut;
  bool turnHeldAtGateOut = false;
  x.r.rig.cloud.Route("POST", sim::kGateOutPath, [&](const sim::RecordedRequest&) {
    settlementAtGateOut = SettlementFile(x);
    failedAtGateOut = x.dir.Read("log_failed_transaction.csv");
    // The CSV file is shared with the companion program, so the controller must still hold its
    // turn while the row awaits the cloud's answer.
    turnHeldAtGateOut = x.companion.ControllerHoldsTurn();
    return sim::CloudReply(200, sim::GateOutData("TRX-OUT"));
  });
  // The comma in the card data is deliberate for CSV: the field must be quoted in both files, yet
  // reach the cloud without quotes. Plain 00aa in the next test stays unquoted.
  stiDeductHandler(x.c(), kCardType, kCard, 44000, "00aa,bb", Error());

  const std::string name = SettlementFileName(Clock::now(), "G01");
  // The amounts are fee, fine and total, 5000 + 1000 = 6000, and the last column is the name of
  // the file itself.
  const std::string settlementRow = "TRX-0001,TKT-0001,2026-12-15 10:30:15.5,BRI BRIZZI Card," + std::string(kCard) +
                                    ",5000,1000,6000,\"00aa,bb\"," + name + "\n";
  EXPECT_EQ(settlementAtGateOut, std::string(kSettlementHeader) + settlementRow);
  EXPECT_EQ(failedAtGateOut, std::string(kFailedTransactionHeader) + "G01,TRX-0001,\"00aa,bb\",BRI BRIZZI Card," +
                                 kCard + ",B1234XY,,,5000,1000,6000\n");
  EXPECT_TRUE(turnHeldAtGateOut);
  // Accepted: the row is gone again, the turn given back, the settlement stays.
  EXPECT_EQ(x.dir.Read("log_failed_transaction.csv"), kFailedTransactionHeader);
  EXPECT_FALSE(x.companion.ControllerHoldsTurn());
  EXPECT_EQ(SettlementFile(x), std::string(kSettlementHeader) + settlementRow);

  auto out = x.Requests(sim::kGateOutPath).at(0);
  // The request still carries the old id; TRX-OUT from the reply replaces it only afterwards.
  EXPECT_EQ(out.Field("transaction_id"), "TRX-0001");
  EXPECT_EQ(out.Field("paymentcard_type"), kCardType);
  EXPECT_EQ(out.Field("paymentcard_number"), kCard);
  EXPECT_EQ(out.Field("transaction_data"), "00aa,bb");
  EXPECT_EQ(out.Field("plate_number"), "B1234XY");
  auto shown = x.Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], "wait Proses transaksi");
  EXPECT_EQ(shown[1], "alert Transaksi berhasil");
  EXPECT_EQ(shown[2], "gate_out Selamat Jalan");
  EXPECT_EQ(x.r.ScreensOf("gate_out").at(0).Text("prepaid_balance"), "Rp 44.000");
  EXPECT_EQ(x.c().flag.GetGateOutState(), State::Done);
  EXPECT_TRUE(x.c().flag.GetTransactionStatus());
  std::lock_guard<config::Transaction> lk(x.c().transaction);
  EXPECT_EQ(x.c().transaction.TransactionId, "TRX-OUT");
  EXPECT_EQ(x.c().transaction.PaymentMethod, "Prepaid Card");
}

// The card is already charged, so a refusing cloud must not hold the vehicle. The row stays in the
// file for later delivery, the driver sees success and the gate gets one pulse.
TEST(DeductOutcome, CloudDownKeepsTheRowForLaterDeliveryAndStillLetsTheVehicleOut) {
  ExitRig x;
  LogCapture logs;
  x.PricedForCard(5000, 0);
  stiDeductHandler(x.c(), kCardType, kCard, 44000, "00aa", Error());  // gate-out answers 500
  EXPECT_EQ(x.Requests(sim::kGateOutPath).size(), 1u);
  EXPECT_EQ(x.dir.Read("log_failed_transaction.csv"),
            std::string(kFailedTransactionHeader) + "G01,TRX-0001,00aa,BRI BRIZZI Card," + kCard +
                ",B1234XY,,,5000,0,5000\n");
  EXPECT_NE(SettlementFile(x).find("TRX-0001,TKT-0001,"), std::string::npos);
  EXPECT_EQ(x.r.ScreensOf("alert").at(0).Text("message"), "Transaksi berhasil");
  // Opening the gate can finish after the handler returns, so the log line is awaited before the
  // pulses are counted.
  EXPECT_TRUE(logs.WaitFor("gate opened", milliseconds(3000)));
  EXPECT_EQ(x.r.rig.field.Pulses(1), 1);
}

TEST(DeductOutcome, GateOutTakenByAnotherPathStillRecordsTheCharge) {
  ExitRig x;
  LogCapture logs;
  x.PricedForCard(5000, 0);
  // Taking the guard beforehand makes the handler's own claim fail. The settlement is still
  // written, because the money has left the card, but there is no gate-out, no screen and no
  // request for the companion's turn.
  ASSERT_TRUE(x.c().flag.ClaimGateOut());  // the QRIS path is closing the exit
  stiDeductHandler(x.c(), kCardType, kCard, 44000, "00aa", Error());
  EXPECT_TRUE(logs.Has("gate out has taken by another process"));
  EXPECT_NE(SettlementFile(x).find("TRX-0001,TKT-0001,"), std::string::npos);
  EXPECT_EQ(x.Requests(sim::kGateOutPath).size(), 0u);
  EXPECT_TRUE(x.Shown().empty());  // the watcher ended with the handler: no alert 911 later
  EXPECT_EQ(x.companion.Requests().size(), 0u);
}

TEST(DeductOutcome, ABusyCompanionIsWaitedOutBeforeTheRowIsWritten) {
  ExitRig x;
  LogCapture logs;
  x.PricedForCard(5000, 0);
  x.companion.BusyFor(milliseconds(300));
  size_t asksAtGateOut = 0;
  x.r.rig.cloud.Route("POST", sim::kGateOutPath, [&](const sim::RecordedRequest&) {
    // Counts the turn requests of every kind made before gate-out. At least two means that the
    // first was turned down and the handler asked again instead of writing anyway.
    asksAtGateOut = x.companion.CsvRequests("");
    return sim::CloudReply(200, sim::GateOutData("TRX-OUT"));
  });
  stiDeductHandler(x.c(), kCardType, kCard, 44000, "00aa", Error());
  EXPECT_TRUE(logs.Has("Waiting CSV R/W state to be idle..."));
  EXPECT_GE(asksAtGateOut, 2u);
  // However often it asked, the turn is taken once and given back once.
  EXPECT_EQ(x.companion.CsvRequests("busy"), 1u);
  EXPECT_EQ(x.companion.CsvRequests("idle"), 1u);
  EXPECT_EQ(x.c().flag.GetGateOutState(), State::Done);
}

// Three taps, one gate-in: the first goes through, the second meets a finished entry, the third
// one in progress. Each refusal has its own log line and sends nothing to the cloud.
TEST(CardEntry, GateInWithTheCardAndRefusalsWhileBusyOrDone) {
  ExitRig x("in");
  LogCapture logs;
  x.PlateRead();
  x.r.rig.cloud.Route("POST", sim::kGateInPath, [](const sim::RecordedRequest&) {
    return sim::CloudReply(200, sim::GateInOutcome{}.Data());
  });
  stiIn(x.c(), kCardType, kCard, 30000);
  auto in = x.Requests(sim::kGateInPath);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].Field("credentials_type"), "paymentcard");
  EXPECT_EQ(in[0].Field("ticket_id"), kCard);
  EXPECT_EQ(in[0].Field("transaction_id"), "TRX-LPR");
  EXPECT_EQ(x.Shown(), (std::vector<std::string>{"wait Proses transaksi", "gate_in Selamat Datang"}));
  EXPECT_EQ(x.c().flag.GetGateInState(), State::Done);

  stiIn(x.c(), kCardType, kCard, 30000);
  EXPECT_TRUE(logs.Has("detected card number, but transaction already created"));
  // Reset clears the Done left by the first tap, so that the third tap reaches the check for
  // Processing.
  x.c().flag.Reset();
  x.c().flag.SetGateInState(State::Processing);
  stiIn(x.c(), kCardType, kCard, 30000);
  EXPECT_TRUE(logs.Has("gate in process is taken by another process"));
  EXPECT_EQ(x.Requests(sim::kGateInPath).size(), 1u);
}

}  // namespace
}  // namespace zivarar::control
