// The remote command handlers against the controller rig: what each changes in the
// shared records, what the barrier, display and cloud get, and what a refusal leaves
// untouched.
#include "app/command_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "net/utils.h"
#include "support/flow_rig.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FlowRig;
using testing::LogCapture;
using testing::RecordingReader;

// Puts the record into a known state under its lock, because the controller's own tasks use the
// same record. The fixed member name and entry date let a test see whether a command kept or
// replaced them.
void SetTransaction(Controller& c, const std::string& plate, int64_t price, bool lprDetected) {
  std::lock_guard<config::Transaction> lk(c.transaction);
  c.transaction.LicensePlate = plate;
  c.transaction.MemberName = "Member A";
  c.transaction.InDate = "2026-12-15 08:00:00";
  c.transaction.Price = price;
  c.transaction.LprDetected = lprDetected;
}

// Returns a copy, so a test can compare several fields of one moment without holding the lock that
// the handlers need.
config::TransactionData Snapshot(Controller& c) {
  std::lock_guard<config::Transaction> lk(c.transaction);
  return c.transaction.Data();
}

// The request carries a plate, dates and payment method that differ from the stored ones, so a
// field written before the refusal would show. OPEN in capitals is refused: the state text is
// case-sensitive.
TEST(RemoteGateState, RefusalsChangeNothing) {
  FlowRig r("out");
  Controller& c = r.c();
  SetTransaction(c, "B 1 AB", 5000, true);
  struct Case {
    const char* state;
    bool loop2;
    const char* error;
  } cases[] = {
      {"OPEN", false, "invalid state"},
      {"", false, "invalid state"},
      {"close", true, "can not close gate. a vehicle detected in front of gate"},
  };
  for (const Case& tc : cases) {
    // Set in every round, so no case inherits the loop state of the one before; only the close
    // case needs a vehicle on loop 2.
    c.gpioHandler->SetLoop2CvState(tc.loop2);
    Error err = serverSetGateState(c, "", tc.state, "manual", "X 9", "2026-12-15 09:00:00", "2026-12-15 10:00:00",
                                   "Other", "p", "v", "f");
    EXPECT_EQ(err.text(), tc.error) << tc.state;
    config::TransactionData t = Snapshot(c);
    EXPECT_EQ(t.InDate, "2026-12-15 08:00:00") << tc.state;
    EXPECT_EQ(t.LicensePlate, "B 1 AB");
    EXPECT_EQ(t.PaymentMethod, "");
    EXPECT_FALSE(c.flag.GetTransactionStatus()) << tc.state;
    EXPECT_EQ(c.flowTasks.Count(), 0) << "no barrier or screen task for " << tc.state;
  }
  // Output 2 is the closing pulse, the one the refused close would have given.
  EXPECT_EQ(r.rig.field.Pulses(2), 0);
}

// An empty plate in the request keeps the stored one, whereas empty dates overwrite: InDate goes
// from 2026-12-15 08:00:00 to empty. The payment method is taken over, and the temporary record
// loses its card type.
TEST(RemoteGateState, OpenAtExitKeepsPlateReplacesDatesAndSaysGoodbye) {
  FlowRig r("out");
  Controller& c = r.c();
  SetTransaction(c, "B 1 AB", 5000, true);
  {
    // Held in a block of its own, so that the lock is free again when the command runs and this
    // record is cleared.
    std::lock_guard<config::Transaction> lk(c.tempTransaction);
    c.tempTransaction.CardType = "BCA Flazz";
  }
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the command
  // was accepted.
  ASSERT_FALSE(serverSetGateState(c, "", "open", "QRIS", "", "", "", "", "p", "v", "f"));
  config::TransactionData t = Snapshot(c);
  EXPECT_EQ(t.LicensePlate, "B 1 AB");
  EXPECT_EQ(t.MemberName, "Member A");
  EXPECT_EQ(t.InDate, "");
  EXPECT_EQ(t.OutDate, "");
  EXPECT_EQ(t.PaymentMethod, "QRIS");
  EXPECT_TRUE(c.flag.GetTransactionStatus());
  EXPECT_TRUE(Eventually([&] { return r.rig.field.Pulses(1) == 1; }, 3s));
  auto screen = r.display.WaitForScreen("gate_out", 3s);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->Text("message"), "Selamat jalan");
  EXPECT_EQ(screen->Text("price"), "Rp 5.000");
  std::lock_guard<config::Transaction> lk(c.tempTransaction);
  EXPECT_EQ(c.tempTransaction.CardType, "");
}

TEST(RemoteGateState, OpenAtEntryWelcomesAndCloseResetsTheLane) {
  FlowRig r("in");
  Controller& c = r.c();
  SetTransaction(c, "B 1 AB", 0, true);
  ASSERT_FALSE(serverSetGateState(c, "", "open", "", "B 2 CD", "2026-12-15 08:00:00", "", "Budi", "p", "v", "f"));
  auto in = r.display.WaitForScreen("gate_in", 3s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Text("message"), "Selamat Datang");
  EXPECT_EQ(Snapshot(c).LicensePlate, "B 2 CD");
  // The open watch has seen the barrier up before it is closed again.
  ASSERT_TRUE(Eventually([&] { return r.rig.field.BarrierUp() && c.barrierTasks.Count() == 0; }, 5s));

  ASSERT_FALSE(serverSetGateState(c, "", "close", "", "", "", "", "", "", "", ""));
  EXPECT_TRUE(Eventually([&] { return r.rig.field.Pulses(2) == 1; }, 3s));
  EXPECT_EQ(Snapshot(c).LicensePlate, "");
  EXPECT_FALSE(c.flag.GetTransactionStatus());
  EXPECT_TRUE(r.display.WaitForScreen("standby", 3s));
}

// The refusals are met in turn: first with loop 1 free, then with a vehicle there but the rate
// already checked. Only when both obstacles are gone is the data stored.
TEST(RemoteLpr, RefusalsAndWhatTheOperatorSets) {
  FlowRig r("out");
  Controller& c = r.c();
  RecordingReader reader;
  // The controller holds only a pointer to this local reader, so it is set back to null at the
  // end, before the reader goes out of scope ahead of the rig.
  c.sti.store(&reader);
  EXPECT_EQ(serverSetLprHandler(c, "T1", "B 7", "L1", true, false, false).text(), "there is no vehicle detected");
  r.SetLoop1(true);
  c.flag.SetParkingRateChecked(true);
  EXPECT_EQ(serverSetLprHandler(c, "T1", "B 7", "L1", true, false, false).text(),
            "parking rate has been checked. Please reset gate to retry the transaction");
  EXPECT_FALSE(Snapshot(c).LprDetected);

  c.flag.SetParkingRateChecked(false);
  ASSERT_FALSE(serverSetLprHandler(c, "T1", "B 7", "L1", /*lprDetected=*/false, true, true));
  config::TransactionData t = Snapshot(c);
  EXPECT_TRUE(t.LprDetected);  // whatever the request said
  EXPECT_EQ(t.TransactionId, "T1");
  EXPECT_EQ(t.LicensePlate, "B 7");
  EXPECT_EQ(t.LprData, "L1");
  EXPECT_TRUE(t.IsMember && t.IsMembership);
  // Compared at once and in order: the checked mark is cleared before the reader is told to read a
  // card, and both have happened by the time the command returns.
  EXPECT_EQ(reader.Calls(), (std::vector<std::string>{"checked=false", "state=readcard"}));
  auto alert = r.display.WaitForScreen("alert", 3s);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->Text("message"), "Silakan tempelkan kartu atau scan tiket");
  EXPECT_EQ(alert->Text("custom_code"), "111");
  EXPECT_EQ(FlowRig::IconName(*alert), "TempelKartuAtauScanTiket");
  c.sti.store(nullptr);
}

// Covers three outcomes of a card report: a failed read asks for another tap, an unsupported card
// type is rejected on the screen, and a supported one is used only when the lane is waiting for
// it.
TEST(RemoteNfc, CardReadsReachTheCardEntryOnlyForAWaitingVehicle) {
  FlowRig r("in");
  Controller& c = r.c();
  std::mutex mu;
  std::vector<std::string> entries;
  c.stiIn = [&](const std::string& type, const std::string& number, uint32_t balance) {
    std::lock_guard<std::mutex> lk(mu);
    entries.push_back(type + "|" + number + "|" + std::to_string(balance));
  };
  auto entered = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return entries.size();
  };

  ASSERT_FALSE(serverNfcInHandler(c, 0, "", "", ""));
  auto retap = r.display.WaitForScreen("alert", 3s);
  ASSERT_TRUE(retap);
  EXPECT_EQ(retap->Text("message"), "Silahkan tempelkan kembali kartu Anda");
  EXPECT_EQ(FlowRig::IconName(*retap), "TapKartuKembali");

  // The type is matched with its exact spelling: BCA FLAZZ is unsupported here, while BCA Flazz
  // below is not rejected.
  ASSERT_FALSE(serverNfcInHandler(c, 1, "raw", "BCA FLAZZ", "6019"));
  // The condition passes over the re-tap alert shown before and waits for the one with code 420.
  auto unsupported = r.display.WaitForScreen("alert", 3s, [](const sim::DisplayScreen& s) {
    return s.Text("custom_code") == "420";
  });
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->Text("message"), "Kartu prepaid yang Anda gunakan tidak didukung oleh sistem");

  // No vehicle, no plate, or a transaction already made: the card is not used.
  EXPECT_FALSE(serverNfcInHandler(c, 1, "raw", "BCA Flazz", "6019"));
  // From here one obstacle at a time is removed, so each call is held back by a different one.
  // None of them returns an error; only the empty list shows that the card went unused.
  r.SetLoop1(true);
  EXPECT_FALSE(serverNfcInHandler(c, 1, "raw", "BCA Flazz", "6019"));
  SetTransaction(c, "B 1", 0, true);
  c.flag.SetTransactionStatus(true);
  EXPECT_FALSE(serverNfcInHandler(c, 1, "raw", "BCA Flazz", "6019"));
  // A count of zero proves something only after the started tasks have ended.
  ASSERT_TRUE(Eventually([&] { return c.flowTasks.Count() == 0; }, 3s));
  EXPECT_EQ(entered(), 0u);

  c.flag.SetTransactionStatus(false);
  EXPECT_FALSE(serverNfcInHandler(c, 1, "raw", "Mandiri E-Money", "6032"));
  ASSERT_TRUE(Eventually([&] { return entered() == 1; }, 3s));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(entries[0], "Mandiri E-Money|6032|0");
}

// Status 0 is refused and leaves the time stamp at 0. The accepted one is compared by >= with a
// time taken before the call, as both may fall on the same tick.
TEST(RemoteNfc, StatusHeartbeat) {
  FlowRig r("in");
  EXPECT_EQ(serverUpdateNfcStatusHandler(r.c(), 0).text(), "status should be 1");
  EXPECT_EQ(r.c().flag.GetNFCLastUpdate(), 0);
  const int64_t before = api::GetTimestamp();
  ASSERT_FALSE(serverUpdateNfcStatusHandler(r.c(), 1));
  EXPECT_GE(r.c().flag.GetNFCLastUpdate(), before);
}

TEST(RemoteParkingRate, RefusalsChangeNothing) {
  // Each row fails exactly one condition and meets the others: wrong lane, free loop 1, no plate
  // recognised.
  struct Case {
    const char* lane;
    bool loop1;
    bool lpr;
    const char* error;
  } cases[] = {
      {"in", true, true, "can not set parking rate in manless in"},
      {"out", false, true, "there is no vehicle detected"},
      {"out", true, false, "there is no LPR data, please set LPR first"},
  };
  for (const Case& tc : cases) {
    FlowRig r(tc.lane);
    Controller& c = r.c();
    r.SetLoop1(tc.loop1);
    SetTransaction(c, "B 1", 0, tc.lpr);
    c.flag.SetCheckParkingRateErrorCode(612);
    Error err = serverSetParkingRateHandler(c, 5000, 0, "QR", "", "", "B 1", "L", "", "", "", "T9", false);
    EXPECT_EQ(err.text(), tc.error);
    EXPECT_EQ(Snapshot(c).Price, 0);
    EXPECT_EQ(Snapshot(c).TransactionId, "");
    EXPECT_EQ(c.flag.GetCheckParkingRateErrorCode(), 612);
    EXPECT_FALSE(c.flag.GetParkingRateChecked());
  }
}

// With a QRIS text in the command the payment screen shows it directly and no code is requested
// from the cloud. The total is price plus fine: 7500 + 2500 is shown as Rp 10.000, while the
// record keeps the two apart.
TEST(RemoteParkingRate, GivenQrisIsShownAndTheReaderCharges) {
  FlowRig r("out");
  Controller& c = r.c();
  RecordingReader reader;
  c.sti.store(&reader);
  r.SetLoop1(true);
  SetTransaction(c, "B 1", 0, true);
  ASSERT_FALSE(serverSetParkingRateHandler(c, 7500, 2500, "QRIS-GIVEN", "2026-12-15 08:00:00",
                                           "2026-12-15 10:30:00", "B 1", "L", "p", "v", "f", "T9", false));
  auto pay = r.display.WaitForScreen("payment", 3s);
  ASSERT_TRUE(pay);
  EXPECT_EQ(pay->Text("qris"), "QRIS-GIVEN");
  EXPECT_EQ(pay->Text("qris_message"), "Scan QRIS di bawah untuk pembayaran cashless");
  EXPECT_EQ(pay->Text("total_price"), "Rp 10.000");
  ASSERT_TRUE(Eventually([&] { return c.flag.GetParkingRateChecked(); }, 3s));
  config::TransactionData t = Snapshot(c);
  EXPECT_EQ(t.QRIS, "QRIS-GIVEN");
  EXPECT_EQ(t.Price, 7500);
  EXPECT_EQ(t.Fine, 2500);
  EXPECT_EQ(t.TransactionId, "T9");
  EXPECT_TRUE(XenditCheckerRunning(c));
  ASSERT_TRUE(Eventually([&] { return reader.Calls().size() == 2; }, 3s));
  EXPECT_EQ(reader.Calls(), (std::vector<std::string>{"paid=false", "state=deduct"}));
  // The checker is stopped and the tasks are waited out first, so the zero below covers the whole
  // run and no flow task is left to use the reader.
  StopXenditChecker(c);
  ASSERT_TRUE(Eventually([&] { return c.flowTasks.Count() == 0; }, 5s));
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kGenerateQrisPath), 0u);
  c.sti.store(nullptr);
}

TEST(RemoteParkingRate, NoQrisIsGeneratedAfterThePaymentScreen) {
  FlowRig r("out");
  Controller& c = r.c();
  r.rig.cloud.Route("POST", sim::kGenerateQrisPath,
                    [](const sim::RecordedRequest&) { return sim::CloudReply(200, sim::QrisData("QRIS-NEW")); });
  r.SetLoop1(true);
  SetTransaction(c, "B 1", 0, true);
  ASSERT_FALSE(serverSetParkingRateHandler(c, 5000, 0, "", "", "", "B 1", "L", "", "", "", "T9", false));
  auto loading = r.display.WaitForScreen("payment", 3s);
  ASSERT_TRUE(loading);
  EXPECT_EQ(loading->Text("qris"), "loading");
  EXPECT_EQ(loading->Text("qris_message"), "QRIS dalam proses");
  // The loading screen is a payment screen too, so the condition on the code is what picks the
  // second one.
  auto code = r.display.WaitForScreen("payment", 3s, [](const sim::DisplayScreen& s) {
    return s.Text("qris") == "QRIS-NEW";
  });
  EXPECT_TRUE(code);
  StopXenditChecker(c);
}

// Price and fine are both 0, so no payment is asked for: the lane reports the gate-out to the
// cloud by itself and opens. With a price of 5000 the missing plate recognition would be refused,
// as the last row of RefusalsChangeNothing shows.
TEST(RemoteParkingRate, NothingToPayClosesTheExitOut) {
  FlowRig r("out");
  Controller& c = r.c();
  r.rig.cloud.Route("POST", sim::kGateOutPath,
                    [](const sim::RecordedRequest&) { return sim::CloudReply(200, sim::GateOutData("T-OUT")); });
  r.SetLoop1(true);
  SetTransaction(c, "B 1", 0, /*lprDetected=*/false);  // no plate needed when nothing is paid
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    c.transaction.CardType = "BCA Flazz";
    c.transaction.CardNumber = "6019";
  }
  ASSERT_FALSE(serverSetParkingRateHandler(c, 0, 0, "", "", "", "B 1", "L", "", "", "", "T9", false));
  auto paid = r.display.WaitForScreen("payment", 3s);
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->Text("message"), "Transaksi sudah dibayar");
  EXPECT_EQ(paid->Text("qris"), "unavailable");
  ASSERT_TRUE(r.rig.cloud.WaitForCount(sim::kGateOutPath, 1, 3000ms));
  auto out = r.rig.cloud.RequestsTo(sim::kGateOutPath)[0];
  EXPECT_EQ(out.Field("transaction_id"), "T9");
  EXPECT_EQ(out.Field("paymentcard_type"), "BCA Flazz");
  EXPECT_EQ(out.Field("paymentcard_number"), "6019");
  EXPECT_TRUE(Eventually([&] { return c.flag.GetGateOutState() == config::State::Done; }, 3s));
  EXPECT_TRUE(Eventually([&] { return r.rig.field.Pulses(1) == 1; }, 3s));
  // T9 from the command went out with the request; the id in the cloud's reply then takes its
  // place in the record.
  EXPECT_EQ(Snapshot(c).TransactionId, "T-OUT");
}

// A gate-in in Processing refuses the reset and keeps the plate; once it is Done the reset goes
// through and puts the state back to Ready.
TEST(RemoteReset, RefusedDuringGateInElseStartsOverWithTheWaitingVehicle) {
  FlowRig r("in");
  Controller& c = r.c();
  SetTransaction(c, "B 1", 0, true);
  c.flag.SetGateInState(config::State::Processing);
  EXPECT_EQ(serverResetTransaction(c, "").text(), "GateIn transaction in progress");
  EXPECT_EQ(Snapshot(c).LicensePlate, "B 1");

  c.flag.SetGateInState(config::State::Done);
  r.SetLoop1(true);
  ASSERT_FALSE(serverResetTransaction(c, ""));
  EXPECT_EQ(c.flag.GetGateInState(), config::State::Ready);
  // A new LPR check for the vehicle still on loop 1.
  EXPECT_TRUE(r.rig.cloud.WaitForCount(sim::kCheckLprInPath, 1, 3000ms));
}

class LockCommand : public ::testing::Test {
 protected:
  // Sets only the path; the file itself is written by the test that needs one, so it is absent at
  // first.
  void SetUp() override { r.c().configFile = r.rig.dir.File("config.yaml"); }
  FlowRig r{"in"};
};

TEST_F(LockCommand, StoresTheStateAndRewritesConfigWhole) {
  Controller& c = r.c();
  const std::string original =
      "base_url: http://127.0.0.1:1\nuser_name: gate\npassword: p@ss\ntimeout: 5\nrenew_rate: 0\nlocation: 7\n"
      "gate: G01\ncommand_token: tok\n";
  r.rig.dir.Write("config.yaml", original);
  ::chmod(c.configFile.c_str(), 0640);

  EXPECT_EQ(serverSetGateLockState(c, "LOCK").text(), "LOCK is invalid command");
  EXPECT_EQ(c.flag.GetGateLockState(), "");
  EXPECT_EQ(r.rig.dir.Read("config.yaml"), original);  // not even rewritten

  for (const char* state : {"lock", "unlock"}) {
    ASSERT_FALSE(serverSetGateLockState(c, state));
    EXPECT_EQ(c.flag.GetGateLockState(), state);
    EXPECT_EQ(c.gate().GateLockState, state);
  }
  // Reading the file back through the config loader shows that a lock change keeps the other keys,
  // here password, location and token.
  auto cfg = config::NewConfig(c.configFile);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Password, "p@ss");
  EXPECT_EQ(cfg->Location, 7);
  EXPECT_EQ(cfg->CommandToken, "tok");
  // The 0640 set before the commands has to survive the rewrite; masking with 0777 drops the file
  // type bits from the comparison.
  struct stat st {};
  ASSERT_EQ(::stat(c.configFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left beside it.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(r.rig.dir.path())) files += e.path().filename().string()[0] == '.';
  EXPECT_EQ(files, 0u);
}

// Two ways of failing: first no file, which must not be created, then text that is not valid YAML,
// which must stay byte for byte.
TEST_F(LockCommand, AnUnreadableConfigWritesNothing) {
  Controller& c = r.c();
  Error missing = serverSetGateLockState(c, "lock");
  EXPECT_TRUE(missing);
  EXPECT_FALSE(std::filesystem::exists(c.configFile));
  r.rig.dir.Write("config.yaml", "base_url: [unclosed\n");
  EXPECT_TRUE(serverSetGateLockState(c, "unlock"));
  EXPECT_EQ(r.rig.dir.Read("config.yaml"), "base_url: [unclosed\n");
}

TEST(RemoteCvLoops, EventsRunTheLoopHandlersInsideTheCommand) {
  FlowRig r("in");
  Controller& c = r.c();
  gpio::GpioHandler& g = *c.gpioHandler;
  struct Bad {
    const char* status;
    const char* type;
    const char* error;
  } bads[] = {{"up", "loop1", "wrong loop status"}, {"up", "loop2", "wrong loop  status"}, {"fall", "loop3", "wrong loop type"}};
  for (const Bad& b : bads) EXPECT_EQ(cvasLoopEventhandler(c, b.status, b.type).text(), b.error);
  EXPECT_FALSE(g.GetLoop1State());

  LogCapture logs;
  // fall sets the camera state of the loop and rise clears it. An event that repeats the present
  // state is only logged, so the second fall leaves the cloud count at 1.
  ASSERT_FALSE(cvasLoopEventhandler(c, "fall", "loop1"));
  EXPECT_TRUE(g.value.loop1CV.load());
  // The LPR check ran before the command returned.
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kCheckLprInPath), 1u);
  ASSERT_FALSE(cvasLoopEventhandler(c, "fall", "loop1"));
  EXPECT_TRUE(logs.Has("Loop 1 already in fall state, ignore CV trigger"));
  EXPECT_EQ(r.rig.cloud.CountTo(sim::kCheckLprInPath), 1u);

  ASSERT_FALSE(cvasLoopEventhandler(c, "rise", "loop1"));
  EXPECT_FALSE(g.value.loop1CV.load());
  EXPECT_TRUE(r.display.WaitForScreen("standby", 3s));  // no transaction: the lane is reset
  ASSERT_FALSE(cvasLoopEventhandler(c, "rise", "loop1"));
  EXPECT_TRUE(logs.Has("Loop 1 already in rise state, ignore CV trigger"));

  c.flag.SetGateLockState("unlock");
  ASSERT_FALSE(cvasLoopEventhandler(c, "fall", "loop2"));
  EXPECT_TRUE(g.value.loop2CV.load());
  ASSERT_FALSE(cvasLoopEventhandler(c, "rise", "loop2"));
  EXPECT_FALSE(g.value.loop2CV.load());
  EXPECT_TRUE(Eventually([&] { return r.rig.field.Pulses(2) == 1; }, 3s));  // the barrier closes behind it

  // Sets both loops in one call. No physical loop is set in this test, so what the two getters
  // return comes from the camera state alone.
  ASSERT_FALSE(cvasLoopStateHandler(c, true, true));
  EXPECT_TRUE(g.GetLoop1State() && g.GetLoop2State());
  EXPECT_TRUE(logs.Has("Set loop 1 state from CV: true"));
  ASSERT_FALSE(cvasLoopStateHandler(c, false, false));
  EXPECT_FALSE(g.GetLoop1State() || g.GetLoop2State());
}

TEST(RemoteMisc, VehicleLockAlertAndRestart) {
  FlowRig r("in");
  Controller& c = r.c();
  ASSERT_FALSE(vehicleLockCheckHandler(c, true));
  auto alert = r.display.WaitForScreen("alert", 3s);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->Text("message"), "Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi");
  EXPECT_EQ(alert->Text("custom_code"), "115");
  EXPECT_EQ(FlowRig::IconName(*alert), "KendaraanTerkunci");

  c.flowTiming.restartDelay = 20ms;
  LogCapture logs;
  ASSERT_FALSE(serverRestartServiceHandler(c));
  // The rig records the exit status instead of ending the process; the list must hold a single 0.
  ASSERT_TRUE(Eventually([&] { return r.Exits() == std::vector<int>{0}; }, 3s));
  EXPECT_TRUE(logs.Has("Restart service"));

  c.flag.SetGatePosition("opened");
  c.flag.SetGateLockState("lock");
  // Here state carries the lock setting and position the barrier's; both come from the flags set
  // above.
  api::GateStateInfo st = serverGetGateStateHandler(c);
  EXPECT_EQ(st.position, "opened");
  EXPECT_EQ(st.state, "lock");
}

}  // namespace
}  // namespace zivarar::control
