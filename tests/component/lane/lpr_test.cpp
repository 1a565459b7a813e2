// The LPR check and the outcome tables (LPR outcome, exit parking-rate refusal and its
// follow-ups, gate-in refusal) against a fake display and a fake cloud.
#include "lane/lpr.h"

#include <gtest/gtest.h>

#include "lane/prompts.h"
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

// Differs by one letter from the plate B1234XYZ that the fake cloud's default LPR answer carries,
// so a test can tell a plate stored beforehand from one taken out of a reply.
constexpr const char* kPlate = "B1234XY";

// Puts the controller where it stands while an LPR check is under way: plate read, checked flag
// set, guard taken. The reset has to come first, since it would wipe the flags set after it.
// Starting from Processing lets a row tell an untouched guard from one the handler moved to Done
// or Ready. The transaction is its own lock, held here only while the plate is written.
void PrepareVehicle(Controller& c, const std::string& plate = kPlate) {
  c.flag.Reset();
  c.flag.SetLPRCheckedStatus(true);
  c.flag.SetCheckLprState(State::Processing);
  std::lock_guard<config::Transaction> lk(c.transaction);
  c.transaction.LicensePlate = plate;
}

// One run of the LPR error handler: the error text and lane going in, and the screens, voice,
// guard and checked flag that must come out.
struct LprRow {
  // Passed on as the text of an Error, so it need not be a number; the last row uses a connection
  // failure message to cover that case.
  std::string code;
  std::string lane;
  std::string message;  // as shown (plate included)
  std::string icon;
  // Null when the outcome has no voice prompt.
  const char* voice;
  // Number of alert screens from one call. It is 2 for code 311, where both alerts must be
  // identical, and 0 for a code the table does not know.
  int alerts;
  State guard;
  // Only 311 clears the checked flag, because no plate was read; the other rows keep it set, even
  // those that release the guard to Ready.
  bool lprCheckedAfter;
};

TEST(LprOutcomeTable, ScreensVoiceAndGuardPerCodeAndLane) {
  const std::string tapIn = std::string("Silahkan tempelkan kartu atau tekan tombol tiket\n") + kPlate;
  const std::string tapOut = std::string("Silahkan tempelkan kartu atau scan tiket\n") + kPlate;
  const std::string notRead = "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas";
  const std::string wrongGate =
      "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai";
  // A code can mean different things per lane, so lane is part of the key. 112 at the entry still
  // invites the driver to tap a card and ends with the plate, while at the exit it asks for the
  // overdue parking fee and has no voice. 412 likewise reports a vehicle still inside at the entry
  // and one already gone at the exit.
  const std::vector<LprRow> rows = {
      {"111", "in", tapIn, "TempelKartuAtauTombolTiket", audio::kPromptTapOrTicket, 1, State::Done, true},
      {"111", "out", tapOut, "TempelKartuAtauScanTiket", audio::kPromptTapOrScan, 1, State::Done, true},
      {"411", "in", tapIn, "TempelKartuAtauTombolTiket", audio::kPromptTapOrTicket, 1, State::Done, true},
      {"411", "out", tapOut, "TempelKartuAtauScanTiket", audio::kPromptTapOrScan, 1, State::Done, true},
      {"112", "in", std::string("Silakan tempelkan kartu atau tekan tombol tiket\n") + kPlate,
       "TempelKartuAtauTombolTiket", audio::kPromptTapOrTicket, 1, State::Done, true},
      {"112", "out", "Membership overtime, mohon melakukan pembayaran biaya parkir", "MembershipBerakhir", nullptr,
       1, State::Done, true},
      {"113", "out",
       std::string("Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan "
                   "tombol tiket\n") +
           kPlate,
       "KendaraanLainTelahMasuk", audio::kPromptTapOrTicket, 1, State::Done, true},
      {"114", "in", "Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas",
       "KendaraanTidakDitemukan", nullptr, 1, State::Ready, true},
      {"115", "out", "Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", "KendaraanTerkunci",
       nullptr, 1, State::Done, true},
      {"214", "in", wrongGate, "KendaraanTidakSesuai", nullptr, 1, State::Ready, true},
      {"311", "in", notRead, "LPRTidakTerdeteksi", audio::kPromptPlateNotRead, 2, State::Ready, false},
      {"311", "out", notRead, "LPRTidakTerdeteksi", audio::kPromptPlateNotReadOut, 2, State::Ready, false},
      {"312", "in", "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas",
       "LPRTidakTerdeteksi", nullptr, 1, State::Done, true},
      {"313", "out", "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas",
       "LPRTidakTerdeteksi", nullptr, 1, State::Done, true},
      {"412", "in", "Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas",
       "KendaraanMasihDidalam", nullptr, 1, State::Ready, true},
      {"412", "out",
       "Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk memanggil petugas.",
       "KendaraanSudahKeluar", nullptr, 1, State::Ready, true},
      // Not in the table, or not a code: nothing shown, the guard stays.
      {"999", "in", "", "", nullptr, 0, State::Processing, true},
      {"Couldn't connect to server", "out", "", "", nullptr, 0, State::Processing, true},
  };
  // One rig per lane serves all rows, so state would leak from row to row without the
  // PrepareVehicle and ClearRequests calls at the top of the loop.
  FlowRig in("in"), out("out");
  for (const LprRow& row : rows) {
    SCOPED_TRACE(row.code + " " + row.lane);
    FlowRig& r = row.lane == "in" ? in : out;
    PrepareVehicle(r.c());
    r.display.ClearRequests();
    lprErrorHandler(r.c(), Error(row.code));
    auto alerts = r.ScreensOf("alert");
    // A fatal assertion leaves the whole test function, so a wrong count here also skips the
    // remaining rows; the trace names the code and lane that stopped it.
    ASSERT_EQ(alerts.size(), static_cast<size_t>(row.alerts));
    for (const auto& a : alerts) {
      EXPECT_EQ(a.Text("message"), row.message);
      EXPECT_EQ(a.Text("custom_code"), row.code);
      EXPECT_EQ(FlowRig::IconName(a), row.icon);
    }
    // The alerts must be everything the display received. A standby or wait screen slipped in
    // between would pass the checks above but fail this one.
    EXPECT_EQ(r.display.Screens().size(), alerts.size()) << "no other screen";
    EXPECT_EQ(r.c().flag.GetCheckLprState(), row.guard);
    EXPECT_EQ(r.c().flag.GetLPRCheckedStatus(), row.lprCheckedAfter);
    // The voice is checked on the table entry itself, looked up with the same code and lane,
    // rather than on the handler call above. Unknown codes must give an empty optional, which is
    // why the entry is only dereferenced for rows that show alerts.
    auto action = LprOutcomeFor(row.code, row.lane);
    if (row.alerts == 0) {
      EXPECT_FALSE(action.has_value());
    } else {
      ASSERT_TRUE(action.has_value());
      // Both sides turn null into an empty string, so a row without a voice matches an entry
      // without one. For 112 at the exit the comparison is "" against "".
      EXPECT_STREQ(action->voice ? action->voice : "", row.voice ? row.voice : "");
    }
  }
}

// One call of the parking-rate refusal check: the code the cloud gave, the code the controller
// must remember, the alert and the returned flag.
struct RateRow {
  std::string code;
  int stored;  // -1: unchanged
  std::string message;
  std::string icon;
  // True just for 611, 612 and 615, the codes that lead on to a payment screen instead of a
  // refusal; the ParkingRateFollowUp tests run what comes next for them.
  bool result;
};

TEST(ParkingRateRefusalTable, StoredCodeScreenAndResult) {
  const std::string notFound =
      std::string(
          "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\n") +
      kPlate;
  const std::vector<RateRow> rows = {
      {"400", 400, notFound, "TransaksiTidakDitemukan", false},
      {"411", 411, notFound, "TransaksiTidakDitemukan", false},
      {"412", 412, notFound, "TiketKartuSudahDigunakan", false},
      {"415", 415, notFound, "TiketKartuSudahDigunakan", false},
      {"311", 311, "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas",
       "LPRTidakTerdeteksi", false},
      {"312", 312, "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas",
       "LPRTidakTerdeteksi", false},
      {"313", 313, "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas",
       "LPRTidakTerdeteksi", false},
      {"114", -1,
       "Plat nomor kendaraan Anda tidak sesuai dengan QR Code\nSilakan tekan tombol bantuan untuk memanggil petugas",
       "LPRTidakTerdeteksi", false},
      {"611", 611, "", "", true},
      {"612", 612, "", "", true},
      {"615", 615, "", "", true},
      {"413", -1, "", "", false},
      {"911", -1, "", "", false},
      {"timeout", -1, "", "", false},
  };
  FlowRig r("out");
  LogCapture logs;
  for (const RateRow& row : rows) {
    SCOPED_TRACE(row.code);
    // Seven is no code in the table, so it works as a marker. After 412 the stored value must be
    // 412, while after 114, which shows an alert but stores nothing, it must still be 7.
    r.c().flag.SetCheckParkingRateErrorCode(7);
    r.display.ClearRequests();
    EXPECT_EQ(checkParkingRateErrorIdentification(r.c(), Error(row.code), kPlate, "TKT-1"), row.result);
    EXPECT_EQ(r.c().flag.GetCheckParkingRateErrorCode(), row.stored < 0 ? 7 : row.stored);
    auto screens = r.display.Screens();
    // An empty message stands for no screen at all. That covers the payment codes, which return
    // true, and the unhandled ones such as 413 or a plain "timeout", which return false.
    if (row.message.empty()) {
      EXPECT_TRUE(screens.empty());
      continue;
    }
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].kind, "alert");
    EXPECT_EQ(screens[0].Text("message"), row.message);
    EXPECT_EQ(screens[0].Text("custom_code"), row.code);
    EXPECT_EQ(FlowRig::IconName(screens[0]), row.icon);
  }
  // Checked once after the loop, so it asks only that the plate handed in was logged by some row,
  // not by each.
  EXPECT_TRUE(logs.Has(std::string("plate number gate in: ") + kPlate));
}

struct GateInRow {
  std::string error;
  std::string message;
  // Kept apart from the error text because the generic fallback alert carries no code: error "500"
  // and a failed connection both show an empty custom_code with the TransaksiGagal icon.
  std::string code;
  std::string icon;
};

TEST(GateInRefusalTable, ScreenPerCodeAndGenericFallback) {
  const std::vector<GateInRow> rows = {
      {"112", std::string("Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\n") + kPlate,
       "112", "MembershipBerakhir"},
      {"214", "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", "214",
       "KendaraanTidakSesuai"},
      {"414", "Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", "414",
       "TiketKartuSudahDigunakan"},
      {"418",
       "Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu pembayaran Anda!",
       "418", "KuotaKendaraanPenuh"},
      {"500", "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", "", "TransaksiGagal"},
      {"Failed to connect to 127.0.0.1 port 1", "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas",
       "", "TransaksiGagal"},
  };
  FlowRig r("in");
  // Once is enough here, as opposed to the LPR table: these rows check no flags, and only the 112
  // message contains the stored plate.
  PrepareVehicle(r.c());
  for (const GateInRow& row : rows) {
    SCOPED_TRACE(row.error);
    r.display.ClearRequests();
    gateInErrorHandler(r.c(), Error(row.error));
    auto screens = r.display.Screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].kind, "alert");
    EXPECT_EQ(screens[0].Text("message"), row.message);
    EXPECT_EQ(screens[0].Text("custom_code"), row.code);
    EXPECT_EQ(FlowRig::IconName(screens[0]), row.icon);
  }
  // The voice is read straight from the refusal table. 418 has its own prompt and 414 has none, so
  // callers have to expect a null voice.
  EXPECT_STREQ(GateInRefusalFor("418").voice, audio::kPromptQuotaFull);
  EXPECT_EQ(GateInRefusalFor("414").voice, nullptr);
}

// Fills an exit transaction whose fee neither means of payment can cover: 5000 plus a fine of 2000
// makes 7000, against 1500 on the card and 3000 in the wallet. An empty qris means no code is
// known yet. The lock ends with this function, before the handler under test starts.
void SetExitTransaction(Controller& c, const std::string& qris) {
  std::lock_guard<config::Transaction> lk(c.transaction);
  c.transaction.TransactionId = "TRX-9";
  c.transaction.LicensePlate = kPlate;
  c.transaction.InDate = "2026-12-15 08:00:00";
  c.transaction.OutDate = "2026-12-15 10:30:00";
  c.transaction.Price = 5000;
  c.transaction.Fine = 2000;
  c.transaction.CardBalance = 1500;
  c.transaction.EWalletType = "OVO";
  c.transaction.EWalletBalance = 3000;
  c.transaction.QRIS = qris;
}

// Code 612 with no QRIS known. The payment screen goes up at once with a placeholder, the code is
// requested in the background, and the reader is told to start deducting so that another card can
// be tapped.
TEST(ParkingRateFollowUp, LowCardBalanceShowsLoadingQrisStartsGenerationAndReaderDeducts) {
  FlowRig r("out");
  RecordingReader reader;
  // The controller keeps a plain pointer to a local object, so the test has to take it back before
  // returning.
  r.c().sti.store(&reader);
  // The QRIS generation lasts only while a vehicle stands on the loop, so the loop is switched on
  // before the handler runs.
  r.SetLoop1(true);
  SetExitTransaction(r.c(), "");
  checkParkingRateErrorHandler(r.c(), Error("612"));
  auto pay = r.ScreensOf("payment");
  // The number of payment screens is left open, since the finished QRIS may bring a second one.
  // The first is the one with the placeholder.
  ASSERT_FALSE(pay.empty());
  EXPECT_EQ(pay[0].Text("message"),
            "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 1.500");
  EXPECT_EQ(pay[0].Text("qris"), "loading");
  EXPECT_EQ(pay[0].Text("qris_message"), "QRIS dalam proses");
  EXPECT_EQ(pay[0].Text("price"), "Rp 5.000");
  // Price plus fine: 5000 + 2000 = 7000, written with a dot between the thousands. The price field
  // above holds the fee without the fine.
  EXPECT_EQ(pay[0].Text("total_price"), "Rp 7.000");
  // The request comes from a background task, so the test waits up to three seconds for it instead
  // of counting right after the handler returns.
  EXPECT_TRUE(r.rig.cloud.WaitForCount(sim::kGenerateQrisPath, 1, milliseconds(3000)));
  EXPECT_EQ(reader.Calls(), std::vector<std::string>{"state=deduct"});
  r.SetLoop1(false);  // ends the generation
  // Background tasks must have drained before the reader pointer is cleared and the locals go out
  // of scope.
  Eventually([&] { return r.c().flowTasks.Count() == 0; }, milliseconds(5000));
  // The reader was declared after the rig and is therefore destroyed first; without this the
  // controller would hold a dangling pointer during the rig's teardown.
  r.c().sti.store(nullptr);
}

// Code 615 with a QRIS already stored. The message takes the wallet name and balance from the
// transaction, and the known code is shown directly, so no new one may be requested.
TEST(ParkingRateFollowUp, LowEWalletBalanceNamesTheWalletAndKeepsAKnownQris) {
  FlowRig r("out");
  SetExitTransaction(r.c(), "QRIS-KNOWN");
  checkParkingRateErrorHandler(r.c(), Error("615"));
  auto pay = r.ScreensOf("payment");
  ASSERT_EQ(pay.size(), 1u);
  EXPECT_EQ(pay[0].Text("message"), "Saldo OVO Anda tidak cukup\nSaldo Anda tersisa Rp 3.000");
  EXPECT_EQ(pay[0].Text("qris"), "QRIS-KNOWN");
  EXPECT_EQ(pay[0].Text("qris_message"), "Scan QRIS di bawah untuk pembayaran cashless");
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kGenerateQrisPath), 0u);
}

TEST(ParkingRateFollowUp, QrisExitShowsPaymentThenClosesOutWithGateOut) {
  FlowRig r("out");
  SetExitTransaction(r.c(), "");
  r.c().flag.SetGatePosition("closed");
  // The answer carries a transaction id other than the stored TRX-9, which lets the last check
  // prove that the gate-out reply was written back.
  r.rig.cloud.Route("POST", sim::kGateOutPath, [](const sim::RecordedRequest&) {
    return sim::CloudReply(200, sim::GateOutData("TRX-OUT"));
  });
  checkParkingRateErrorHandler(r.c(), Error("611"));
  auto screens = r.display.Screens();
  // First and last screen are fixed, payment before gate_out, while screens in between are
  // allowed.
  ASSERT_GE(screens.size(), 2u);
  EXPECT_EQ(screens[0].kind, "payment");
  EXPECT_EQ(screens[0].Text("message"), "Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran");
  EXPECT_EQ(screens[0].Text("qris"), "qris");
  EXPECT_EQ(screens.back().kind, "gate_out");
  EXPECT_EQ(r.c().flag.GetGateOutState(), State::Done);
  EXPECT_TRUE(r.c().flag.GetTransactionStatus());
  std::lock_guard<config::Transaction> lk(r.c().transaction);
  EXPECT_EQ(r.c().transaction.TransactionId, "TRX-OUT");
}

// Same start as the test before, but no gate-out route is set, so the close-out fails. The guard
// must go back to Ready and the transaction must stay open, otherwise the driver's later payment
// could not close the exit.
TEST(ParkingRateFollowUp, QrisExitGateOutRefusedReleasesTheGuard) {
  FlowRig r("out");
  SetExitTransaction(r.c(), "");
  r.c().flag.SetGatePosition("closed");
  checkParkingRateErrorHandler(r.c(), Error("611"));
  // Exactly one request: the refused gate-out is not repeated within the handler.
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kGateOutPath), 1u);
  EXPECT_EQ(r.c().flag.GetGateOutState(), State::Ready);
  EXPECT_FALSE(r.c().flag.GetTransactionStatus());
  EXPECT_TRUE(XenditCheckerRunning(r.c())) << "the QRIS payment is still awaited";
}

// Losing the payment reader marks only that device as down, calls the operator, and then shows the
// alert and ends the process with code 1. The next test shows that the last two steps depend on
// the help request being accepted.
TEST(PaymentSerialError, OperatorCalledThenAlert717AndRestart) {
  FlowRig r("out");
  LogCapture logs;
  paymentSerialErrorHandler(r.c(), Error("read /dev/ttyUSB0: input/output error"));
  auto ind = r.display.LastIndicator();
  ASSERT_TRUE(ind.has_value());
  EXPECT_EQ(ind->Field("payment_reader"), "false");
  EXPECT_EQ(ind->Field("printer"), "true");
  auto help = r.rig.cloud.RequestsTo(sim::kAskHelpPath);
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].Field("type"), "emergency_emoneyscannerdisconnected");
  auto alerts = r.ScreensOf("alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Text("message"), "Emoney scanner tidak terhubung");
  EXPECT_EQ(alerts[0].Text("custom_code"), "717");
  EXPECT_EQ(FlowRig::IconName(alerts[0]), "ScannerTidakTerhubung");
  // The rig records the exit code instead of ending the process, so the test can go on checking
  // after it.
  EXPECT_EQ(r.Exits(), std::vector<int>{1});
  EXPECT_TRUE(logs.Has("Payment read serial error: read /dev/ttyUSB0: input/output error"));
}

// With the help request answered by 500 the handler stops early: no alert and no exit, so the lane
// keeps running.
TEST(PaymentSerialError, HelpRefusedKeepsRunningWithoutAlert) {
  FlowRig r("out");
  r.rig.cloud.Route("POST", sim::kAskHelpPath, [](const sim::RecordedRequest&) { return sim::CloudReply(500); });
  paymentSerialErrorHandler(r.c(), Error("gone"));
  EXPECT_TRUE(r.ScreensOf("alert").empty());
  EXPECT_TRUE(r.Exits().empty());
}

// Gives each test an entry lane with a vehicle on the loop and fresh flags, so the guard is free
// for checkLPR to take.
class CheckLpr : public ::testing::Test {
 protected:
  void SetUp() override {
    r.SetLoop1(true);
    r.c().flag.Reset();
  }
  // Declared before the rig so that it exists first and is destroyed last, which lets it cover the
  // rig's whole lifetime.
  LogCapture logs;
  FlowRig r{"in"};
};

// A 200 answer fills the transaction but leaves the guard at Processing, with only the wait screen
// shown. An answer of 111 goes through the outcome table instead and ends at Done, as the
// slow-cloud test shows.
TEST_F(CheckLpr, DetectedPlateIsStoredTrackedAndTheLaneWaits) {
  r.rig.cloud.Route("POST", sim::kCheckLprInPath, [](const sim::RecordedRequest&) {
    return sim::CloudReply(200, sim::LprOutcome{}.Data());
  });
  checkLPR(r.c());
  auto screens = r.display.Screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].kind, "wait");
  EXPECT_EQ(screens[0].Text("message"), "Sedang membaca plat nomor kendaraan, mohon tunggu.");
  EXPECT_EQ(r.c().flag.GetCheckLprState(), State::Processing);
  EXPECT_TRUE(r.c().flag.GetLPRCheckedStatus());
  {
    // The inner block releases the transaction before the wait below, so background work that
    // needs it is not held up.
    std::lock_guard<config::Transaction> lk(r.c().transaction);
    EXPECT_EQ(r.c().transaction.LicensePlate, "B1234XYZ");
    EXPECT_EQ(r.c().transaction.TransactionId, "TRX-0001");
    EXPECT_EQ(r.c().transaction.LprData, "LPR-REF-0001");
    EXPECT_TRUE(r.c().transaction.LprDetected);
    EXPECT_FALSE(r.c().transaction.InDateLocal.empty());
  }
  // Tracking happens after checkLPR has returned, so it is polled for. The assertion is fatal
  // because the next line reads the first element.
  ASSERT_TRUE(Eventually([&] { return !r.Tracked().empty(); }, milliseconds(2000)));
  EXPECT_EQ(r.Tracked()[0].first, 1);
  auto req = r.rig.cloud.RequestsTo(sim::kCheckLprInPath);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Field("gate_id"), "G01");
}

// A guard that is already Done blocks the check just as a running one would: it is logged and the
// cloud is not asked.
TEST_F(CheckLpr, SecondCheckOfTheCycleIsRefused) {
  r.c().flag.SetCheckLprState(State::Done);
  checkLPR(r.c());
  EXPECT_TRUE(logs.Has("LPR has taken by another process"));
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kCheckLprInPath), 0u);
}

TEST_F(CheckLpr, VehicleGoneDuringTheCheckReturnsToStandby) {
  // The route turns the loop off itself, which places the departure exactly between request and
  // answer without any timing. The 111 reply would normally raise an alert and set Done, so
  // standby and Ready prove that the vehicle is looked for again before the reply is used.
  r.rig.cloud.Route("POST", sim::kCheckLprInPath, [this](const sim::RecordedRequest&) {
    r.SetLoop1(false);
    return sim::CloudReply(111, sim::LprOutcome{}.Data());
  });
  checkLPR(r.c());
  auto screens = r.display.Screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1].kind, "standby");
  EXPECT_TRUE(logs.Has("check LPR not valid because no vehicle detected"));
  // Guard and checked flag both go back, so the next vehicle can be checked.
  EXPECT_EQ(r.c().flag.GetCheckLprState(), State::Ready);
  EXPECT_FALSE(r.c().flag.GetLPRCheckedStatus());
  std::lock_guard<config::Transaction> lk(r.c().transaction);
  EXPECT_TRUE(r.c().transaction.TransactionId.empty()) << "the reply is discarded";
}

TEST_F(CheckLpr, SlowCloudAsksForHelpOnceThenTheOutcomeReplacesIt) {
  // serverTimeoutTime 2 × 300 ms: the answer comes after 1.5 times that.
  r.c().flowTiming.waitWatchUnit = milliseconds(300);
  r.rig.cloud.Route("POST", sim::kCheckLprInPath, [](const sim::RecordedRequest&) {
    return sim::Slow(sim::CloudReply(111, sim::LprOutcome{}.Data()), 900);
  });
  checkLPR(r.c());
  auto screens = r.display.Screens();
  // The help alert is due at 2 × 300 = 600 ms and the answer at 900 ms. Three screens in all means
  // one help alert, not a series, before the outcome takes its place.
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[0].kind, "wait");
  EXPECT_EQ(screens[1].kind, "alert");
  EXPECT_EQ(screens[1].Text("custom_code"), "911");
  EXPECT_EQ(screens[1].Text("message"), "Silakan tekan tombol bantuan untuk memanggil petugas");
  EXPECT_EQ(FlowRig::IconName(screens[1]), "TekanTombolBantuan");
  EXPECT_EQ(screens[2].Text("custom_code"), "111");
  EXPECT_EQ(r.c().flag.GetCheckLprState(), State::Done);
}

TEST_F(CheckLpr, WithoutATimeLimitTheHelpAlertIsShownOnlyOnce) {
  // A limit of zero makes the help alert due at once, and the answer takes 400 ms. A 200 reply
  // shows no alert of its own, so the single one counted is the watchdog's, not repeated during
  // the wait.
  r.c().serverTimeoutTime = 0;
  r.rig.cloud.Route("POST", sim::kCheckLprInPath, [](const sim::RecordedRequest&) {
    return sim::Slow(sim::CloudReply(200, sim::LprOutcome{}.Data()), 400);
  });
  checkLPR(r.c());
  EXPECT_EQ(r.ScreensOf("alert").size(), 1u);
}

// A check that fails without an outcome code the error table knows leaves the driver as a
// cloud time-out does: the 911 alert once, the guard still taken (the help button asks
// with "help").
TEST_F(CheckLpr, FailureWithoutAnOutcomeCodeAsksForHelpOnce) {
  struct Case {
    const char* name;
    sim::Reply reply;
    int answerAfterMs;  // the watchdog (2 × 200 ms) fires first when this is longer
  };
  const Case cases[] = {
      {"connection dropped", sim::Reply{200, "", "application/json", 0, true}, 0},
      {"not JSON", sim::Reply{200, "<html>gateway</html>", "text/html"}, 0},
      {"accepted with unreadable data", sim::CloudReply(200, nlohmann::json{{"lpr_detected", "maybe"}}), 0},
      {"no code in the body", sim::Reply{502, "{}"}, 0},
      {"a success code without data", sim::Reply{200, R"({"code":200,"status":1,"message":"kosong"})"}, 0},
      {"an outcome code the table does not know", sim::CloudReply(999, sim::LprOutcome{}.Data()), 0},
      {"dropped after the watchdog's alert", sim::Reply{200, "", "application/json", 0, true}, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.display.ClearRequests();
    // Each case ends with the guard at Processing, so without this reset the next checkLPR would
    // be refused before it reached the cloud.
    r.c().flag.Reset();
    // Copied so that the route owns its reply and delay; it stays installed after this iteration,
    // until the next case replaces it.
    const sim::Reply reply = c.reply;
    const int after = c.answerAfterMs;
    r.rig.cloud.Route("POST", sim::kCheckLprInPath, [reply, after](const sim::RecordedRequest&) {
      return after > 0 ? sim::Slow(reply, after) : reply;
    });
    checkLPR(r.c());
    auto alerts = r.ScreensOf("alert");
    // For the delayed case this is the real test: the watchdog has already shown 911 when the
    // connection drops at 600 ms, and the failure must not show it again.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Text("custom_code"), "911");
    EXPECT_EQ(FlowRig::IconName(alerts[0]), "TekanTombolBantuan");
    EXPECT_EQ(r.c().flag.GetCheckLprState(), State::Processing);
    EXPECT_TRUE(r.c().flag.GetLPRCheckedStatus());
  }
}

}  // namespace
}  // namespace zivarar::control
