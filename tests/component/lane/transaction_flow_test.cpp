// The shared transaction steps: card amount provider, QRIS generation, the QRIS payment
// poller, transaction completion and the reset.
#include "lane/transaction_flow.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/flow_rig.h"

namespace zivarar::control {
namespace {

using config::State;
using std::chrono::milliseconds;
using testing::Eventually;
using testing::FlowRig;
using testing::RecordingReader;
using testing::LogCapture;
using testing::RecordingReader;

// Fills a record that GetTemporaryData accepts as usable. The amount charged is price plus fine,
// so 5000 and 2000 give 7000. The caller holds the record's lock, and sets another TransactionId
// afterwards when two records must be told apart.
void FillUsable(config::TransactionData& t, int64_t price, int64_t fine = 0) {
  t.TransactionId = "TRX-1";
  t.InDateLocal = "2026-12-15 08:00:00";
  t.InDate = "2026-12-15 08:00:00";
  t.OutDate = "2026-12-15 09:00:00";
  t.LicensePlate = "B1234XY";
  t.LprDetected = true;
  t.Price = price;
  t.Fine = fine;
}

// One starting state of the two records and the loop, with the result expected from
// GetTemporaryData. The amount is signed so that -1 can mark a refusal, although the function
// itself returns an unsigned amount.
struct TempCase {
  const char* name;
  bool loop1;
  bool trxUsable;
  int tempKind;  // 0 empty, 1 usable with 4000, 2 equal to the transaction
  int64_t want;  // -1: error
  std::string wantError;
  // Checked after refusals too: two empty records count as equal, and a copy made before the call
  // is still equal when the missing vehicle stops the call.
  bool tempEqualsTrxAfter;
};

// In the third row the temporary record holds 4000 under another id and the transaction 5000 +
// 2000, so 7000 is returned and the temporary record now equals the transaction. In the fourth row
// the transaction is empty, so the old 4000 stands and the records stay different.
TEST(GetTemporaryData, AmountAndTemporaryRecordPerCase) {
  const std::vector<TempCase> cases = {
      {"new usable transaction is taken over", true, true, 0, 7000, "", true},
      {"same records keep the amount", true, true, 2, 7000, "", true},
      {"changed transaction replaces the old one", true, true, 1, 7000, "", true},
      {"unusable transaction keeps the old one", true, false, 1, 4000, "", false},
      {"nothing usable", true, false, 0, -1, "temporary session is invalid", true},
      {"no vehicle whatever the records", false, true, 2, -1, "loop 1 no vehicle", true},
  };
  FlowRig r("out");
  for (const TempCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Controller& c = r.c();
    // The rig is shared by the rows. Without emptying both records, the "nothing usable" row would
    // still find the 4000 left by the row before it.
    c.transaction.Reset();
    c.tempTransaction.Reset();
    {
      // Both locks are taken in the same order wherever these tests hold the two records together,
      // and the block ends before GetTemporaryData runs, so the test thread holds neither during
      // the call.
      std::lock_guard<config::Transaction> lk(c.transaction);
      std::lock_guard<config::Transaction> lk2(c.tempTransaction);
      if (tc.trxUsable) FillUsable(c.transaction, 5000, 2000);
      if (tc.tempKind == 1) FillUsable(c.tempTransaction, 4000);
      // A different id makes this another vehicle's payment, not the same one with a new price.
      if (tc.tempKind == 1) c.tempTransaction.TransactionId = "TRX-OLD";
      // Must come after the transaction is filled, otherwise an empty record would be copied.
      if (tc.tempKind == 2) c.tempTransaction.Copy(c.transaction);
    }
    r.SetLoop1(tc.loop1);
    Result<uint32_t> got = GetTemporaryData(c);
    if (tc.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), tc.wantError);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, static_cast<uint32_t>(tc.want));
    }
    std::lock_guard<config::Transaction> lk(c.transaction);
    std::lock_guard<config::Transaction> lk2(c.tempTransaction);
    EXPECT_EQ(c.tempTransaction.Compare(&c.transaction), tc.tempEqualsTrxAfter);
  }
}

// 1000 with a fine of -5000 totals -4000. Cast to the unsigned result type that would become
// 4294963296, so the total has to be refused before the conversion.
TEST(GetTemporaryData, NegativeTotalIsNotCharged) {
  FlowRig r("out");
  // With a vehicle on the loop, the refusal cannot come from the "loop 1 no vehicle" check.
  r.SetLoop1(true);
  {
    std::lock_guard<config::Transaction> lk(r.c().transaction);
    FillUsable(r.c().transaction, 1000, -5000);
  }
  Result<uint32_t> got = GetTemporaryData(r.c());
  EXPECT_FALSE(got.ok());
}

// Takes the transaction lock itself, so call it without holding that lock. The id is changed to
// TRX-Q so that the cloud requests can be matched to this record.
void SetPaymentTransaction(Controller& c) {
  std::lock_guard<config::Transaction> lk(c.transaction);
  FillUsable(c.transaction, 5000, 0);
  c.transaction.TransactionId = "TRX-Q";
}

// showParkingRate first puts up a payment screen with the caller's message and a loading QRIS, and
// the attempts go on after that. Once the fifth has failed, a second payment screen replaces both
// the message and the QRIS state.
TEST(GenerateQris, FiveFailedAttemptsThenUnavailableOnThePaymentScreen) {
  FlowRig r("out");
  LogCapture logs;
  r.SetLoop1(true);
  SetPaymentTransaction(r.c());
  showParkingRate(r.c(), "Silahkan bayar");
  // Waits on the QRIS field and not just on the screen kind, because the loading screen is a
  // payment screen as well.
  auto last = r.display.WaitForScreen("payment", milliseconds(8000), [](const sim::DisplayScreen& s) {
    return s.Text("qris") == "unavailable";
  });
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Text("qris_message"), "QRIS Tidak tersedia");
  EXPECT_EQ(last->Text("message"), "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran");
  auto first = r.ScreensOf("payment").at(0);
  EXPECT_EQ(first.Text("message"), "Silahkan bayar");
  EXPECT_EQ(first.Text("qris"), "loading");
  EXPECT_EQ(first.Text("qris_message"), "QRIS dalam proses");
  auto reqs = r.rig.cloud.RequestsTo(sim::kGenerateQrisPath);
  ASSERT_EQ(reqs.size(), 5u);
  // Five requests give four gaps, so the loop starts at the second request and compares it with
  // the one before.
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_GE(reqs[i].at - reqs[i - 1].at, milliseconds(90)) << "a pause between attempts";
  }
  EXPECT_EQ(reqs[0].Field("transaction_id"), "TRX-Q");
  EXPECT_TRUE(logs.Has("failed generate QRIS for 5x attempts"));
}

// The guard state is passed in as a function, so generateQRIS can read it anew between attempts
// and notice a claim made while it was pausing.
TEST(GenerateQris, StopsQuietlyWhenTheGateOutIsTakenBetweenAttempts) {
  FlowRig r("out");
  LogCapture logs;
  // The long pause leaves time to claim the gate-out after the first request. With a short one a
  // second request could go out first and break the count of 1.
  r.c().flowTiming.qrisRetry = milliseconds(400);
  r.SetLoop1(true);
  SetPaymentTransaction(r.c());
  // generateQRIS blocks through its attempts and pauses, so it needs its own thread while the test
  // claims the guard.
  std::thread t([&] {
    generateQRIS(
        r.c(), [&] { return r.c().flag.GetGateOutState(); }, [&] { return r.c().loop1Occupied(); }, true);
  });
  // Claiming before the first request has arrived could stop the run with no request at all.
  ASSERT_TRUE(r.rig.cloud.WaitForCount(sim::kGenerateQrisPath, 1, milliseconds(3000)));
  ASSERT_TRUE(r.c().flag.ClaimGateOut());
  t.join();
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kGenerateQrisPath), 1u);
  EXPECT_TRUE(r.display.Screens().empty());
  EXPECT_TRUE(logs.Has("generate QRIS stopped. gate out has taken by another process"));
}

TEST(GenerateQris, CodeIsStoredInBothRecordsAndShownWithTheLowEWalletMessage) {
  FlowRig r("out");
  r.SetLoop1(true);
  SetPaymentTransaction(r.c());
  {
    std::lock_guard<config::Transaction> lk(r.c().transaction);
    r.c().transaction.EWalletType = "DANA";
    r.c().transaction.EWalletBalance = 1200;
  }
  r.rig.cloud.Route("POST", sim::kGenerateQrisPath, [](const sim::RecordedRequest&) {
    return sim::CloudReply(200, sim::QrisData("QR-NEW"));
  });
  // Called directly and not through showParkingRate, so there is no loading screen and exactly one
  // payment screen is expected. The wallet balance of 1200 appears in its message as Rp 1.200.
  generateQRIS(
      r.c(), [&] { return r.c().flag.GetGateOutState(); }, [&] { return r.c().loop1Occupied(); }, true);
  auto pay = r.ScreensOf("payment");
  ASSERT_EQ(pay.size(), 1u);
  EXPECT_EQ(pay[0].Text("message"), "Saldo DANA Anda tidak cukup\nSaldo Anda tersisa Rp 1.200");
  EXPECT_EQ(pay[0].Text("qris"), "QR-NEW");
  EXPECT_EQ(pay[0].Text("qris_message"), "Scan QRIS di bawah untuk pembayaran cashless");
  std::lock_guard<config::Transaction> lk(r.c().transaction);
  std::lock_guard<config::Transaction> lk2(r.c().tempTransaction);
  EXPECT_EQ(r.c().transaction.QRIS, "QR-NEW");
  // The temporary record was never filled here, yet it receives the code too.
  EXPECT_EQ(r.c().tempTransaction.QRIS, "QR-NEW");
}

// Runs the payment poller against a chosen cloud status. The gate starts as closed because an
// opened gate ends the poller before it asks anything.
class XenditPoller : public ::testing::Test {
 protected:
  void SetUp() override { r.c().flag.SetGatePosition("closed"); }
  void Reply(int code) {
    r.rig.cloud.Route("POST", sim::kXenditStatusPath,
                      [code](const sim::RecordedRequest&) { return sim::CloudReply(code); });
  }
  // Stopping or finishing is seen from the outside as the lane's task count falling to zero, so
  // the tests wait for that before they read the final log lines.
  bool PollerEnded() {
    return Eventually([&] { return r.c().flowTasks.Count() == 0; }, milliseconds(3000));
  }
  // Declared before the rig, so it is built first and destroyed last and also captures what the
  // rig logs while starting and shutting down.
  LogCapture logs;
  FlowRig r{"out"};
};

// Three requests prove that a 500 is treated as a passing failure: one answer alone would not show
// that the poller went on.
TEST_F(XenditPoller, ServerErrorKeepsPolling) {
  Reply(500);
  StartXenditChecker(r.c(), "TRX-X");
  ASSERT_TRUE(r.rig.cloud.WaitForCount(sim::kXenditStatusPath, 3, milliseconds(3000)));
  EXPECT_TRUE(XenditCheckerRunning(r.c()));
  EXPECT_TRUE(logs.Has("Xendit check error: 500"));
  StopXenditChecker(r.c());
  ASSERT_TRUE(PollerEnded());
  EXPECT_TRUE(logs.Has("Xendit checker stopped"));
}

// Both codes mean paid: 404 is logged as already settled through the webhook, 200 as paid by the
// status check itself. One request is enough to end the poller in either case.
TEST_F(XenditPoller, PaidStatusesStopThePoller) {
  for (int code : {404, 200}) {
    SCOPED_TRACE(code);
    // The request count is per round, while the captured log runs across both rounds and is
    // therefore checked after the loop.
    r.rig.cloud.ClearRequests();
    Reply(code);
    StartXenditChecker(r.c(), "TRX-X");
    ASSERT_TRUE(PollerEnded());
    EXPECT_EQ(r.rig.cloud.CountTo(sim::kXenditStatusPath), 1u);
    EXPECT_FALSE(XenditCheckerRunning(r.c()));
  }
  EXPECT_TRUE(logs.Has("Status PAID from Webhook, stopping checker"));
  EXPECT_TRUE(logs.Has("Xendit status PAID, stopping checker"));
}

TEST_F(XenditPoller, OpenedBarrierStopsWithoutARequest) {
  // A 500 would keep the poller going, so its end here can only come from the gate position.
  Reply(500);
  r.c().flag.SetGatePosition("opened");
  StartXenditChecker(r.c(), "TRX-X");
  ASSERT_TRUE(PollerEnded());
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kXenditStatusPath), 0u);
  EXPECT_TRUE(logs.Has("Stop checker, condition met: gate=opened, stiPaid=false"));
  EXPECT_FALSE(XenditCheckerRunning(r.c()));
}

// The second start follows at once, so the first poller is replaced before it sends a request and
// no TRX-OLD may reach the cloud.
TEST_F(XenditPoller, SecondStartReplacesTheFirst) {
  Reply(500);
  StartXenditChecker(r.c(), "TRX-OLD");
  StartXenditChecker(r.c(), "TRX-NEW");
  EXPECT_TRUE(logs.Has("Stopping previous checker"));
  ASSERT_TRUE(r.rig.cloud.WaitForCount(sim::kXenditStatusPath, 2, milliseconds(3000)));
  for (const auto& req : r.rig.cloud.RequestsTo(sim::kXenditStatusPath)) {
    EXPECT_EQ(req.Field("transaction_id"), "TRX-NEW");
  }
  // The replaced poller's end must not clear the running one's stop function.
  EXPECT_TRUE(XenditCheckerRunning(r.c()));
}

// The welcome screen and the status flag are checked right after the call, but the tracked step
// and the gate opening may come later and are waited for.
TEST(TransactionSuccess, EntryLaneWelcomesOpensAndRecordsStepTwo) {
  FlowRig r("in");
  LogCapture logs;
  {
    std::lock_guard<config::Transaction> lk(r.c().transaction);
    FillUsable(r.c().transaction, 0);
    r.c().transaction.MemberName = "Budi";
  }
  transactionSuccess(r.c());
  auto in = r.ScreensOf("gate_in");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].Text("message"), "Selamat Datang");
  EXPECT_EQ(in[0].Text("member_name"), "Budi");
  EXPECT_EQ(in[0].Text("license_plate"), "B1234XY");
  EXPECT_TRUE(r.c().flag.GetTransactionStatus());
  ASSERT_TRUE(Eventually([&] { return !r.Tracked().empty(); }, milliseconds(2000)));
  EXPECT_EQ(r.Tracked()[0], std::make_pair(2, std::string()));
  EXPECT_TRUE(logs.WaitFor("gate opened", milliseconds(3000)));
  EXPECT_TRUE(logs.Has("transaction success TRX-1"));
  EXPECT_TRUE(logs.Has("transaction:  | B1234XY | 2026-12-15 08:00:00 | 2026-12-15 09:00:00 | Rp 0"));
}

TEST(TransactionSuccess, ExitLaneCardPaymentShowsBalanceAndKeepsTheReceiptCopy) {
  FlowRig r("out");
  LogCapture logs;
  {
    std::lock_guard<config::Transaction> lk(r.c().transaction);
    // A decoy amount: with a filled temporary record, the screen must show that record's 12000 and
    // not this 9999.
    FillUsable(r.c().transaction, 9999);
  }
  {
    std::lock_guard<config::Transaction> lk(r.c().tempTransaction);
    FillUsable(r.c().tempTransaction, 12000, 3000);
    r.c().tempTransaction.TransactionId = "TRX-CARD";
    r.c().tempTransaction.CardType = "MANDIRI";
    r.c().tempTransaction.PaymentMethod = "Prepaid Card";
    r.c().tempTransaction.CardBalance = 85000;
  }
  transactionSuccess(r.c());
  auto out = r.ScreensOf("gate_out");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text("message"), "Selamat Jalan");
  EXPECT_EQ(out[0].Text("prepaid_balance"), "Rp 85.000");
  // The price is sent without a thousands dot, the total and the card balance with one. The total
  // is 12000 + 3000.
  EXPECT_EQ(out[0].Text("price"), "Rp 12000");
  EXPECT_EQ(out[0].Text("total_price"), "Rp 15.000");
  EXPECT_TRUE(logs.Has("temp transaction success TRX-CARD"));
  {
    std::lock_guard<config::Transaction> lk(r.c().tempTransaction);
    // The temporary record is emptied for the next payment, and its contents live on in
    // tempTransactionTicket.
    EXPECT_TRUE(r.c().tempTransaction.TransactionId.empty());
  }
  std::lock_guard<config::Transaction> lk(r.c().tempTransactionTicket);
  EXPECT_EQ(r.c().tempTransactionTicket.TransactionId, "TRX-CARD");
  EXPECT_EQ(r.c().tempTransactionTicket.CardBalance, 85000u);
}

// The temporary record stays empty here, so the screen is filled from the transaction, and no
// receipt copy is made.
TEST(TransactionSuccess, ExitLaneQrisPaymentHasNoCardBalance) {
  FlowRig r("out");
  {
    std::lock_guard<config::Transaction> lk(r.c().transaction);
    FillUsable(r.c().transaction, 5000);
  }
  transactionSuccess(r.c());
  auto out = r.ScreensOf("gate_out");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text("prepaid_balance"), "");
  EXPECT_EQ(out[0].Text("price"), "Rp 5000");
  std::lock_guard<config::Transaction> lk(r.c().tempTransactionTicket);
  EXPECT_TRUE(r.c().tempTransactionTicket.TransactionId.empty());
}

TEST(FreeParking, ZeroPriceClosesOutAndAPriceDoesNothing) {
  FlowRig r("out");
  SetPaymentTransaction(r.c());
  r.rig.cloud.Route("POST", sim::kGateOutPath, [](const sim::RecordedRequest&) {
    return sim::CloudReply(200, sim::GateOutData("TRX-FREE"));
  });
  isFreeParking(r.c(), 1000);
  // Checked between the two calls, since the free exit that follows does send a gate-out.
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kGateOutPath), 0u);
  isFreeParking(r.c(), 0);
  EXPECT_EQ(r.c().flag.GetGateOutState(), State::Done);
  EXPECT_EQ(r.ScreensOf("gate_out").size(), 1u);
  std::lock_guard<config::Transaction> lk(r.c().transaction);
  // The id in the cloud's answer replaces TRX-Q in the record.
  EXPECT_EQ(r.c().transaction.TransactionId, "TRX-FREE");
}

TEST(ResetControl, StandbyEmptyRecordsStoppedPollerAndReaderBackToReading) {
  FlowRig r("out");
  LogCapture logs;
  RecordingReader reader;
  r.c().sti.store(&reader);
  r.c().flag.SetGatePosition("closed");
  SetPaymentTransaction(r.c());
  r.c().flag.SetTransactionStatus(true);
  r.c().flag.SetCheckLprState(State::Done);
  r.c().flag.SetGateLockState("unlock");
  r.c().apiClient->SetTrackingCode("TRK-1");
  // Gives the reset a running poller to stop.
  StartXenditChecker(r.c(), "TRX-Q");
  resetControl(r.c());
  ASSERT_EQ(r.display.Screens().size(), 1u);
  EXPECT_EQ(r.display.Screens()[0].kind, "standby");
  EXPECT_FALSE(XenditCheckerRunning(r.c()));
  EXPECT_FALSE(r.c().flag.GetTransactionStatus());
  EXPECT_EQ(r.c().flag.GetCheckLprState(), State::Ready);
  EXPECT_EQ(r.c().flag.GetGateLockState(), "unlock") << "the lock state outlives the vehicle";
  EXPECT_EQ(r.c().apiClient->GetTrackingCode(), "");
  // The whole list is compared, so the order of the reader calls matters as well as their
  // presence.
  EXPECT_EQ(reader.Calls(), (std::vector<std::string>{"checked=false", "state=readcard", "paid=false", "cancel"}));
  EXPECT_TRUE(logs.Has("reset control."));
  EXPECT_TRUE(logs.Has("UI memory check"));
  {
    std::lock_guard<config::Transaction> lk(r.c().transaction);
    EXPECT_TRUE(r.c().transaction.TransactionId.empty());
  }
  // The reader is destroyed before the rig, as it was declared later, so the lane must let go of
  // the pointer first.
  r.c().sti.store(nullptr);
}

// The three flags are raised beforehand, so their false values afterwards come from initFlag and
// not from a fresh rig.
TEST(InitFlag, StartOfDayFlags) {
  FlowRig r("in");
  r.c().flag.SetTransactionStatus(true);
  r.c().flag.SetLPRCheckedStatus(true);
  r.c().flag.SetParkingRateChecked(true);
  initFlag(r.c());
  EXPECT_FALSE(r.c().flag.GetTransactionStatus());
  EXPECT_FALSE(r.c().flag.GetLPRCheckedStatus());
  EXPECT_FALSE(r.c().flag.GetParkingRateChecked());
  EXPECT_EQ(r.c().flag.GetGatePosition(), "opening");
}

}  // namespace
}  // namespace zivarar::control
