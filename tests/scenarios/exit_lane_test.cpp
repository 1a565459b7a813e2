// The real controller binary at an exit lane of the virtual lane: vehicles paying by
// card, by ticket and QRIS or cash, free exits, the card reader's and the cloud's
// faults, the companion program, and lost devices. Screen texts and help counts as the
// entry-lane scenarios have them.
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "command_client.h"
#include "lane/settlement_data.h"
#include "entry_lane.h"

namespace zivarar::sim {
namespace {

constexpr const char* kCardA = "6032981234567890";
constexpr const char* kCardB = "6032985555000011";
constexpr const char* kExitPlateMessage111 = "Silahkan tempelkan kartu atau scan tiket\nB 1234 XY";
constexpr const char* kTapOrQris = "payment Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran";

// An exit lane with its card reader emulator and QR scanner, a short LPR delay and a
// three-second cloud time-out.
class ExitLane {
 public:
  explicit ExitLane(std::map<std::string, std::string> properties = {}) : lane_(Options(std::move(properties))) {}

  VirtualLane& lane() { return lane_; }
  FieldSim& field() { return lane_.field(); }
  FakeCloud& cloud() { return lane_.cloud; }
  FakeDisplay& display() { return lane_.display; }
  StiReaderSim& reader() { return lane_.reader(); }
  UsbQrScanner& scanner() { return lane_.scanner(); }
  FakeCompanion& companion() { return *lane_.companion(); }

  // Starts the controller and waits until it watches the field and holds the scanner.
  ::testing::AssertionResult Start() {
    if (!lane_.StartController()) return ::testing::AssertionFailure() << "cannot start the controller";
    if (!lane_.WaitInputsWatched(20s)) return ::testing::AssertionFailure() << lane_.Output();
    if (!display().WaitForScreen("standby", 10s)) return ::testing::AssertionFailure() << "no standby screen";
    if (!scanner().WaitForHost(5s)) return ::testing::AssertionFailure() << "scanner not opened\n" << lane_.Output();
    return ::testing::AssertionSuccess();
  }

  size_t Mark() const { return lane_.display.Screens().size(); }
  std::vector<std::string> ScreensSince(size_t mark) const { return sim::ScreensSince(lane_.display, mark); }
  bool WaitForScreenSince(size_t mark, const std::string& text, std::chrono::milliseconds timeout = 8s) const {
    return sim::WaitForScreenSince(lane_.display, mark, text, timeout);
  }

  // Waits until the field has told needle more than `before` times.
  bool WaitForNewEvent(const std::string& needle, size_t before, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (field().CountEvents(needle) <= before) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A vehicle arrives and its plate is read (outcome 111).
  ::testing::AssertionResult ArriveAndReadPlate() {
    vehicleMark_ = Mark();
    barrierUps_ = field().CountEvents("[sim barrier] up");
    const size_t mark = Mark();
    const size_t checks = cloud().CountTo(kCheckLprOutPath);
    field().VehicleArrive();
    if (!cloud().WaitForCount(kCheckLprOutPath, checks + 1, 5s)) {
      return ::testing::AssertionFailure() << "no LPR check\n" << lane_.Output();
    }
    if (!WaitForScreenSince(mark, std::string("alert 111 ") + kExitPlateMessage111)) {
      return ::testing::AssertionFailure() << "no outcome screen\n" << lane_.Output();
    }
    return ::testing::AssertionSuccess();
  }

  // The fee is shown (payment screen after mark) and the reader waits to charge.
  ::testing::AssertionResult WaitForFee(size_t mark) {
    if (!WaitForScreenSince(mark, kTapOrQris)) return ::testing::AssertionFailure() << lane_.Output();
    if (!lane_.WaitForOutput("State set to deduct", 5s)) return ::testing::AssertionFailure() << lane_.Output();
    return ::testing::AssertionSuccess();
  }

  // The barrier went up for the paid exit and the goodbye screen came. A lost reader
  // answer costs the reader's 10 s answer time-out first.
  ::testing::AssertionResult WaitForExitOpen(std::chrono::milliseconds timeout = 10s) {
    if (!WaitForNewEvent("[sim barrier] up", barrierUps_, timeout)) {
      return ::testing::AssertionFailure() << lane_.Output();
    }
    auto goodbye = [this] {
      for (const auto& shown : ScreensSince(vehicleMark_)) {
        if (shown.rfind("gate_out", 0) == 0) return true;
      }
      return false;
    };
    auto deadline = Clock::now() + 5s;
    while (!goodbye()) {
      if (Clock::now() >= deadline) return ::testing::AssertionFailure() << "no goodbye screen";
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionSuccess();
  }

  // The vehicle leaves; the lane is back in standby.
  ::testing::AssertionResult DriveOut() {
    const size_t mark = Mark();
    const size_t downs = field().CountEvents("[sim barrier] down");
    field().VehicleDriveThrough();
    if (!WaitForNewEvent("[sim barrier] down", downs, 10s)) return ::testing::AssertionFailure() << lane_.Output();
    if (!WaitForScreenSince(mark, "standby")) return ::testing::AssertionFailure() << lane_.Output();
    return ::testing::AssertionSuccess();
  }

  std::string File(const std::string& relative) const {
    std::ifstream in(lane_.workdir() + "/" + relative, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string SettlementFile() const {
    return File(std::string(control::kSettlementFolder) +
                control::SettlementFileName(std::chrono::system_clock::now(), "G01"));
  }
  // Data rows of a CSV file (header left out).
  std::vector<std::string> Rows(const std::string& text) const {
    std::vector<std::string> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) rows.push_back(line);
    return rows;
  }

 private:
  static LaneOptions Options(std::map<std::string, std::string> properties) {
    LaneOptions o;
    o.binary = ZIVARAR_BINARY;
    o.exit_lane = true;
    o.timeout_s = 3;
    o.properties = std::move(properties);
    o.properties.emplace("check_lpr_delay", "100");
    o.properties.emplace("zivarar_delay_check_xendit", "1");
    return o;
  }

  VirtualLane lane_;
  size_t vehicleMark_ = 0;   // screens before the current vehicle
  size_t barrierUps_ = 0;    // barrier openings before the current vehicle
};

TEST(ExitLane, CardPaidExitFromArrivalToStandby) {
  ExitLane t;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  const size_t mark = t.Mark();
  t.reader().PutCard({2, kCardA, 20000});
  ASSERT_TRUE(t.cloud().WaitForCount(kParkingRatePath, 1, 5s)) << t.lane().Output();
  auto rate = t.cloud().RequestsTo(kParkingRatePath).at(0);
  EXPECT_EQ(rate.Field("ticket_id"), kCardA);
  EXPECT_EQ(rate.Field("card_balance"), "20000");
  EXPECT_EQ(rate.Field("plate_number"), kSimPlate);
  ASSERT_TRUE(t.WaitForFee(mark));
  ASSERT_TRUE(t.WaitForExitOpen());

  EXPECT_EQ(t.reader().Charges(kCardA), 1);
  EXPECT_EQ(t.reader().Balance(kCardA), 15000u);
  auto out = t.cloud().RequestsTo(kGateOutPath);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Field("transaction_id"), "TRX-0001");
  EXPECT_EQ(out[0].Field("paymentcard_number"), kCardA);
  EXPECT_EQ(out[0].Field("paymentcard_type"), "MANDIRI eMoney Card");
  EXPECT_FALSE(out[0].Field("transaction_data").empty());
  auto shown = t.ScreensSince(mark);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "alert Transaksi berhasil"), shown.end());
  EXPECT_EQ(t.display().WaitForScreen("gate_out", 1s)->Text("prepaid_balance"), "Rp 15.000");

  // The charge is in the day's settlement file; nothing is left to deliver.
  auto rows = t.Rows(t.SettlementFile());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind(std::string("TRX-0001,") + kCardA + ",2026-12-15 10:30:15.5,MANDIRI eMoney Card," + kCardA +
                              ",5000,0,5000," + out[0].Field("transaction_data") + ",",
                          0),
            0u)
      << rows[0];
  EXPECT_EQ(t.File("log_failed_transaction.csv"), control::kFailedTransactionHeader);
  EXPECT_EQ(t.companion().CsvRequests("busy"), 1u);
  // The start-up gives back a turn a dead run may have left busy; the exit's own turn.
  EXPECT_EQ(t.companion().CsvRequests("idle"), 2u);

  ASSERT_TRUE(t.DriveOut());
  EXPECT_EQ(t.reader().Charges(kCardA), 1);
  EXPECT_EQ(t.field().Pulses(1), 1);

  // The scrape counts the charge, its settlement row and the card exit.
  const std::string scrape = SendCommand(t.lane().endpoints().webserver_addr, "GET", "/metrics").body;
  for (const char* line : {"zivarar_card_charges_total 1\n", "zivarar_card_charged_rupiah_total 5000\n",
                           "zivarar_settlement_rows_total 1\n", "zivarar_vehicles_total{outcome=\"exited_card\"} 1\n",
                           "zivarar_failed_transactions_pending 0\n", "zivarar_device_up{device=\"reader\"} 1\n"}) {
    EXPECT_NE(scrape.find(line), std::string::npos) << line << "\n" << scrape;
  }
  // The CSV turns asked of the companion program.
  EXPECT_EQ(scrape.find("zivarar_companion_deliveries_total{result=\"delivered\"} 0\n"), std::string::npos) << scrape;
}

// The vehicle backs off while its LPR outcome screen is still on its way to a slow
// display; the lane is reset meanwhile. The late outcome handler changes nothing of the
// next cycle: the next vehicle, arriving within two seconds, gets its own plate check.
TEST(ExitLane, VehicleBacksOffWhileItsOutcomeScreenIsSlowAndTheNextIsChecked) {
  ExitLane t;
  ASSERT_TRUE(t.Start());
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  // The first outcome alert is answered only once the test lets it go.
  t.display().Route("POST", "/alert", [hold](const RecordedRequest& r) {
    std::unique_lock<std::mutex> lk(hold->mu);
    if (!hold->arrived && r.body.find("\"111\"") != std::string::npos) {
      hold->arrived = true;
      hold->cv.notify_all();
      hold->cv.wait_for(lk, 20s, [&] { return hold->released; });
    }
    return Reply{200, "{}"};
  });
  auto release = [hold] {
    {
      std::lock_guard<std::mutex> lk(hold->mu);
      hold->released = true;
    }
    hold->cv.notify_all();
  };

  const auto firstArrival = Clock::now();
  t.field().VehicleArrive();
  {
    std::unique_lock<std::mutex> lk(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lk, 10s, [&] { return hold->arrived; })) << t.lane().Output();
  }
  t.field().VehicleBackAway();
  const bool reset = t.lane().WaitForOutput("reset control.", 5s);
  release();
  ASSERT_TRUE(reset) << t.lane().Output();
  // The late outcome handler has given up before the next vehicle comes.
  ASSERT_TRUE(t.lane().WaitForOutput("dropped: LPR outcome", 5s)) << t.lane().Output();

  // The next vehicle, 1.5 s after the first: past the GPIO handler's one-second window
  // for loop 1 edges, as in the report that came from the soak (1.6 s).
  std::this_thread::sleep_until(firstArrival + 1500ms);
  const size_t mark = t.Mark();
  const size_t checks = t.cloud().CountTo(kCheckLprOutPath);
  t.field().VehicleArrive();
  ASSERT_TRUE(t.cloud().WaitForCount(kCheckLprOutPath, checks + 1, 5s)) << t.lane().Output();
  EXPECT_TRUE(t.WaitForScreenSince(mark, std::string("alert 111 ") + kExitPlateMessage111)) << t.lane().Output();
  EXPECT_EQ(t.lane().Output().find("LPR has taken by another process"), std::string::npos);
  // And it pays and leaves as any other.
  const size_t feeMark = t.Mark();
  ASSERT_TRUE(t.scanner().Type("TKT0001"));
  ASSERT_TRUE(t.WaitForFee(feeMark));
}

// A reader that answers in 30 ms: after the tap the card is read, the rate asked, the
// card read again and charged once, and only then the gate-out goes to the cloud; the
// commands are whole frames in that order.
TEST(ExitLane, CardExitWithAQuickReaderKeepsTheOrderOfSteps) {
  ExitLane t;
  t.reader().SetAnswerDelay(30ms);
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  const size_t mark = t.Mark();
  const size_t before = t.reader().Received().size();
  t.reader().PutCard({2, kCardA, 20000});
  ASSERT_TRUE(t.WaitForFee(mark));
  ASSERT_TRUE(t.WaitForExitOpen());
  ASSERT_EQ(t.cloud().CountTo(kParkingRatePath), 1u);
  ASSERT_EQ(t.cloud().CountTo(kGateOutPath), 1u);
  EXPECT_EQ(t.reader().Charges(kCardA), 1);
  EXPECT_EQ(t.reader().Balance(kCardA), 15000u);

  // Reader commands since the tap: check balance until the card is read, then one more
  // check balance and the deduct.
  auto received = t.reader().Received();
  std::vector<StiCommand> cmds(received.begin() + static_cast<long>(before), received.end());
  ASSERT_GE(cmds.size(), 2u);
  for (size_t i = 0; i + 1 < cmds.size(); ++i) {
    EXPECT_EQ(cmds[i].cmd, static_cast<uint8_t>(StiCmd::kCheckBalance)) << i;
  }
  EXPECT_EQ(cmds.back().cmd, static_cast<uint8_t>(StiCmd::kDeduct));
  for (const auto& c : cmds) EXPECT_TRUE(c.lrcOk);

  // On one clock: rate request before the check balance that leads to the deduct, and the
  // gate-out after the deduct.
  auto steady = [](std::chrono::system_clock::time_point at) {
    return std::chrono::steady_clock::now() - (std::chrono::system_clock::now() - at);
  };
  const auto rateAt = t.cloud().RequestsTo(kParkingRatePath).at(0).at;
  const auto gateOutAt = t.cloud().RequestsTo(kGateOutPath).at(0).at;
  EXPECT_LT(rateAt, steady(cmds[cmds.size() - 2].at));
  EXPECT_LT(steady(cmds.back().at), gateOutAt);
  EXPECT_EQ(t.lane().CountOutput("Deduct successful"), 1u);
  EXPECT_EQ(t.lane().CountOutput("Retrieved deduct via fallback"), 0u);
  ASSERT_TRUE(t.DriveOut());
}

TEST(ExitLane, TicketThenCard) {
  ExitLane t;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  const size_t mark = t.Mark();
  ASSERT_TRUE(t.scanner().Type("TKT0001"));
  ASSERT_TRUE(t.cloud().WaitForCount(kParkingRatePath, 1, 5s)) << t.lane().Output();
  EXPECT_EQ(t.cloud().RequestsTo(kParkingRatePath)[0].Field("ticket_id"), "TKT0001");
  EXPECT_EQ(t.cloud().RequestsTo(kParkingRatePath)[0].Field("card_balance"), "");
  ASSERT_TRUE(t.WaitForFee(mark));
  t.reader().PutCard({2, kCardA, 20000});
  ASSERT_TRUE(t.WaitForExitOpen());
  EXPECT_EQ(t.reader().Charges(kCardA), 1);
  auto rows = t.Rows(t.SettlementFile());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind("TRX-0001,TKT0001,", 0), 0u) << rows[0];
}

TEST(ExitLane, CashCodeThenTheNextVehiclePaysByQris) {
  ExitLane t;
  ASSERT_TRUE(t.Start());
  // The first vehicle's fee is paid in cash: the attendant scans the cash code.
  ASSERT_TRUE(t.ArriveAndReadPlate());
  size_t mark = t.Mark();
  ASSERT_TRUE(t.scanner().Type("TKT0001"));
  ASSERT_TRUE(t.WaitForFee(mark));
  ASSERT_TRUE(t.scanner().Type("QRCASH01"));
  ASSERT_TRUE(t.WaitForExitOpen());
  auto out = t.cloud().RequestsTo(kGateOutPath);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Field("qrcash"), "QRCASH01");
  EXPECT_EQ(out[0].Field("paymentcard_number"), "");
  EXPECT_EQ(t.display().WaitForScreen("gate_out", 1s)->Text("prepaid_balance"), "");
  ASSERT_TRUE(t.DriveOut());

  // The next one pays by QRIS: the poller asks the cloud about the payment (pending
  // here) until the cloud, paid, opens the barrier through the command server.
  ASSERT_TRUE(t.ArriveAndReadPlate());
  mark = t.Mark();
  ASSERT_TRUE(t.scanner().Type("TKT0002"));
  ASSERT_TRUE(t.WaitForFee(mark));
  ASSERT_TRUE(t.cloud().WaitForCount(kXenditStatusPath, 2, 10s)) << t.lane().Output();
  EXPECT_EQ(t.cloud().RequestsTo(kXenditStatusPath)[0].Field("transaction_id"), "TRX-0001");
  auto opened = SendCommand(t.lane().endpoints().webserver_addr, "POST", "/api/v1/gate/set_state",
                            R"({"state":"open","reason":"QRIS","plate_number":"B 1234 XY","in_date":"",)"
                            R"("out_date":"","member_name":""})");
  ASSERT_EQ(opened.status, 200) << opened.body << opened.error;
  ASSERT_TRUE(t.lane().WaitForOutput("Stop checker, condition met: gate=open", 10s)) << t.lane().Output();
  const size_t polls = t.cloud().CountTo(kXenditStatusPath);
  ASSERT_TRUE(t.WaitForExitOpen());
  ASSERT_TRUE(t.DriveOut());
  EXPECT_EQ(t.cloud().CountTo(kXenditStatusPath), polls);  // none after the stop
  EXPECT_EQ(t.reader().TotalCharges(), 0);
  EXPECT_EQ(t.cloud().CountTo(kGateOutPath), 1u);
  EXPECT_EQ(t.File(std::string(control::kSettlementFolder) +
                   control::SettlementFileName(std::chrono::system_clock::now(), "G01")),
            "");
  // The scrape tells one exit of each, and no card charged.
  const std::string scrape = SendCommand(t.lane().endpoints().webserver_addr, "GET", "/metrics").body;
  for (const char* line : {"zivarar_vehicles_total{outcome=\"exited_cash_code\"} 1\n",
                           "zivarar_vehicles_total{outcome=\"exited_qris\"} 1\n",
                           "zivarar_vehicles_total{outcome=\"opened_by_command\"} 0\n",
                           "zivarar_card_charges_total 0\n", "zivarar_settlement_rows_total 0\n"}) {
    EXPECT_NE(scrape.find(line), std::string::npos) << line << "\n" << scrape;
  }
}

TEST(ExitLane, FreeExitOpensWithoutCharging) {
  ExitLane t;
  RateOutcome free = DefaultRateOutcome();
  free.parking_rate = "0";
  t.cloud().Route("POST", kParkingRatePath, [free](const RecordedRequest&) { return CloudReply(200, free.Data()); });
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  t.reader().PutCard({2, kCardA, 20000});
  ASSERT_TRUE(t.WaitForExitOpen());
  auto out = t.cloud().RequestsTo(kGateOutPath);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Field("paymentcard_number"), "");
  EXPECT_EQ(t.reader().Count(StiCmd::kDeduct), 0u);
  for (const auto& shown : t.ScreensSince(0)) EXPECT_EQ(shown.rfind("payment", 0), std::string::npos) << shown;
  const std::string scrape = SendCommand(t.lane().endpoints().webserver_addr, "GET", "/metrics").body;
  EXPECT_NE(scrape.find("zivarar_vehicles_total{outcome=\"exited_free\"} 1\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("zivarar_card_charges_total 0\n"), std::string::npos) << scrape;
}

TEST(ExitLane, LowBalanceThenAnotherCardAndACardRemovedMidDeduct) {
  ExitLane t;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  size_t mark = t.Mark();
  t.reader().PutCard({2, kCardA, 3000});
  ASSERT_TRUE(t.WaitForFee(mark));
  ASSERT_TRUE(t.WaitForScreenSince(mark, "alert 612 Saldo Anda tidak cukup")) << t.lane().Output();
  ASSERT_TRUE(t.WaitForScreenSince(
      mark, "payment Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 3.000"));
  // Another card; it is lifted during the deduction (the reader reports it gone), then
  // held again.
  mark = t.Mark();
  t.reader().FailNextDeduct("011005");
  t.reader().PutCard({2, kCardB, 20000});
  ASSERT_TRUE(t.WaitForScreenSince(mark, "alert 011005 Mohon tap kembali kartu sebelumnya")) << t.lane().Output();
  t.reader().PutCard({2, kCardB, 20000});
  ASSERT_TRUE(t.WaitForExitOpen());
  EXPECT_EQ(t.reader().Charges(kCardA), 0);
  EXPECT_EQ(t.reader().Charges(kCardB), 1);
  EXPECT_EQ(t.cloud().CountTo(kGateOutPath), 1u);
  EXPECT_EQ(t.Rows(t.SettlementFile()).size(), 1u);
}

TEST(ExitLane, SilentReaderSendsTheDriverToQris) {
  ExitLane t;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  const size_t mark = t.Mark();
  t.reader().SetSilent(true);
  ASSERT_TRUE(t.WaitForScreenSince(mark, "alert 911 silahkan scan tiket dan melakukan pembayaran menggunakan QRIS",
                                   20s))
      << t.lane().Output();
  EXPECT_EQ(t.reader().TotalCharges(), 0);
  EXPECT_EQ(t.cloud().CountTo(kParkingRatePath), 0u);
}

TEST(ExitLane, LostDeductAnswerIsRecoveredByTheFallbackWithOneCharge) {
  {
    ExitLane t;
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.ArriveAndReadPlate());
    const size_t mark = t.Mark();
    t.reader().DropAnswers(StiCmd::kDeduct, 1);
    t.reader().PutCard({2, kCardA, 20000});
    ASSERT_TRUE(t.WaitForFee(mark));
    ASSERT_TRUE(t.WaitForExitOpen(25s));
    EXPECT_EQ(t.lane().CountOutput("Retrieved deduct via fallback (GetLastTransaction)"), 1u) << t.lane().Output();
    EXPECT_EQ(t.reader().Charges(kCardA), 1);
    EXPECT_EQ(t.reader().Balance(kCardA), 15000u);
    EXPECT_EQ(t.cloud().CountTo(kGateOutPath), 1u);
    EXPECT_EQ(t.Rows(t.SettlementFile()).size(), 1u);
  }
}

TEST(ExitLane, StaleFallbackRecordIsRefusedAndTheCardChargedOnce) {
  {
    // The reader's last record is an earlier vehicle's payment with this card; the
    // deduct is lost before the reader acts, so the fallback finds only that record.
    ExitLane t;
    ASSERT_TRUE(t.Start());
    t.reader().RecordPastDeduct({2, kCardA, 20000}, 5000, std::chrono::system_clock::now() - std::chrono::hours(3));
    ASSERT_TRUE(t.ArriveAndReadPlate());
    const size_t mark = t.Mark();
    t.reader().IgnoreDeducts(1);
    t.reader().PutCard({2, kCardA, 20000});
    ASSERT_TRUE(t.WaitForFee(mark));
    ASSERT_TRUE(t.WaitForExitOpen(25s));  // paid by the next attempt
    EXPECT_EQ(t.lane().CountOutput("deduct failed : data is from get last transaction (last succeeded transaction): made "), 1u) << t.lane().Output();
    EXPECT_EQ(t.reader().Charges(kCardA), 1);
    EXPECT_EQ(t.cloud().CountTo(kGateOutPath), 1u);
    auto rows = t.Rows(t.SettlementFile());
    ASSERT_EQ(rows.size(), 1u);
  }
}

TEST(ExitLane, CloudDownAtGateOutKeepsTheRowAndChargesOnce) {
  ExitLane t;
  ASSERT_TRUE(t.Start());
  t.cloud().Route("POST", kGateOutPath, [](const RecordedRequest&) { return CloudReply(500); });
  ASSERT_TRUE(t.ArriveAndReadPlate());
  t.reader().PutCard({2, kCardA, 20000});
  ASSERT_TRUE(t.WaitForExitOpen());
  EXPECT_TRUE(t.display().WaitForScreen("alert", 1s, [](const DisplayScreen& s) {
    return s.Text("message") == "Transaksi berhasil";
  }));
  auto failed = t.Rows(t.File("log_failed_transaction.csv"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind(std::string("G01,TRX-0001,"), 0), 0u) << failed[0];
  EXPECT_EQ(t.Rows(t.SettlementFile()).size(), 1u);
  ASSERT_TRUE(t.DriveOut());
  EXPECT_EQ(t.reader().Charges(kCardA), 1);
  EXPECT_EQ(t.cloud().CountTo(kGateOutPath), 1u);
}

TEST(ExitLane, BusyCompanionIsWaitedOutThenTheExitCompletes) {
  ExitLane t;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  t.companion().BusyFor(8s);  // past the charge, which takes a pass or two
  t.reader().PutCard({2, kCardA, 20000});
  ASSERT_TRUE(t.lane().WaitForOutput("Waiting CSV R/W state to be idle...", 10s)) << t.lane().Output();
  EXPECT_EQ(t.cloud().CountTo(kGateOutPath), 0u);
  ASSERT_TRUE(t.WaitForExitOpen(15s));
  EXPECT_TRUE(t.lane().WaitForOutput("CSV R/W state is idle, continue the process", 1s));
  EXPECT_EQ(t.cloud().CountTo(kGateOutPath), 1u);
  EXPECT_EQ(t.File("log_failed_transaction.csv"), control::kFailedTransactionHeader);
  EXPECT_FALSE(t.companion().ControllerHoldsTurn());
}

TEST(ExitLane, LostDevicesCallTheOperatorAndRestart) {
  {
    ExitLane t;
    ASSERT_TRUE(t.Start());
    const size_t mark = t.Mark();
    t.scanner().Unplug();
    auto status = t.lane().WaitExit(10s);
    ASSERT_TRUE(status) << t.lane().Output();
    EXPECT_EQ(*status, 1);
    auto shown = t.ScreensSince(mark);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "alert 715 Pemindai QR tidak terhubung\nSilahkan hubungi petugas"),
              shown.end());
    EXPECT_EQ(CountHelp(t.cloud(), "emergency_qrscannerdisconnected"), 1u);
    EXPECT_TRUE(t.lane().WaitForOutput("device lost at start 1 of this fault; the lane ends in 3 s", 1s));
    // Still gone at the next start: the same fault, no second call, a longer pause.
    ASSERT_TRUE(t.lane().StartController());
    status = t.lane().WaitExit(40s);
    ASSERT_TRUE(status) << t.lane().Output();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(CountHelp(t.cloud(), "emergency_qrscannerdisconnected"), 1u);
    EXPECT_TRUE(t.lane().WaitForOutput("Help not sent again. ask type: emergency_qrscannerdisconnected", 1s));
    EXPECT_TRUE(t.lane().WaitForOutput("device lost at start 2 of this fault; the lane ends in 10 s", 1s))
        << t.lane().Output();
  }
  {
    ExitLane t(std::map<std::string, std::string>{{"payment_port", "/dev/zivarar-no-such-reader"}});
    ASSERT_TRUE(t.lane().StartController());
    // The pause before the exit: the command server answers, the metrics say why.
    ASSERT_TRUE(t.lane().WaitForOutput("device lost at start 1 of this fault; the lane ends in 3 s", 20s))
        << t.lane().Output();
    ASSERT_TRUE(WaitForCommandServer(t.lane().endpoints().webserver_addr, 3s)) << t.lane().Output();
    const std::string scrape = SendCommand(t.lane().endpoints().webserver_addr, "GET", "/metrics").body;
    EXPECT_NE(scrape.find("zivarar_device_up{device=\"reader\"} 0"), std::string::npos) << scrape;
    auto status = t.lane().WaitExit(20s);
    ASSERT_TRUE(status) << t.lane().Output();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(t.display().WaitForScreen("alert", 1s, [](const DisplayScreen& s) {
      return s.Text("custom_code") == "717" && s.Text("message") == "Emoney scanner tidak terhubung";
    }));
    EXPECT_GE(CountHelp(t.cloud(), "emergency_emoneyscannerdisconnected"), 1u);
  }
}

}  // namespace
}  // namespace zivarar::sim
