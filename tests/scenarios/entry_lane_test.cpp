// The real controller binary at an entry lane of the virtual lane: whole vehicle cycles
// with the fake cloud, display, printer and field, and the ways a cycle goes wrong.
#include "command_client.h"
#include "entry_lane.h"

namespace zivarar::sim {
namespace {

TEST(EntryLane, FullCycleFromArrivalToStandby) {
  EntryLane t;
  ASSERT_TRUE(t.Start());
  const size_t mark = t.Mark();

  ASSERT_TRUE(t.ArriveAndReadPlate());
  ASSERT_TRUE(t.WaitForTracking(1));
  ASSERT_TRUE(t.TicketAndBarrierUp());
  ASSERT_TRUE(t.WaitForTracking(3)) << t.lane().Output();
  EXPECT_TRUE(t.field().WaitForEvent("[sim gpio] lamp green", 2s));

  t.field().VehicleDriveThrough();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 10s)) << t.lane().Output();
  ASSERT_TRUE(t.WaitForScreenSince(mark, "standby")) << t.lane().Output();
  ASSERT_TRUE(t.WaitForTracking(5));
  ASSERT_TRUE(t.lane().WaitForOutput("reset control.", 5s));

  // The cloud saw the cycle's operations in order.
  EXPECT_EQ(LaneOps(t.cloud()),
            (std::vector<std::string>{kCheckLprInPath, "tracking 1", kGateInPath, "tracking 2", "tracking 3",
                                      "tracking 4", kGateInResponsePath, "tracking 5"}))
      << t.lane().Output();
  auto lpr = t.cloud().RequestsTo(kCheckLprInPath).at(0);
  EXPECT_EQ(lpr.Field("gate_id"), "G01");
  EXPECT_EQ(lpr.Field("vehicle_type"), "MOBIL");
  EXPECT_FALSE(lpr.Field("date").empty());
  const std::string code = lpr.Field("tracking_code");
  EXPECT_FALSE(code.empty());
  auto in = t.cloud().RequestsTo(kGateInPath).at(0);
  EXPECT_EQ(in.Field("gate_id"), "G01");
  EXPECT_EQ(in.Field("credentials_type"), "ticket");
  EXPECT_EQ(in.Field("ticket_id"), "");
  EXPECT_EQ(in.Field("vehicle_type"), "MOBIL");
  EXPECT_EQ(in.Field("lpr_data"), "LPR-REF-0001");
  EXPECT_EQ(in.Field("transaction_id"), "TRX-0001");
  EXPECT_EQ(in.Field("plate_number"), "B 1234 XY");
  EXPECT_EQ(in.Field("tracking_code"), code);
  EXPECT_EQ(t.cloud().RequestsTo(kGateInResponsePath).at(0).Field("id"), "TRX-0001");
  auto tracking = t.cloud().RequestsTo(kTrackingPath);
  for (const auto& r : tracking) EXPECT_EQ(r.Field("tracking_code"), code) << "step " << r.Field("order");
  const std::string last = tracking.back().Field("description");
  EXPECT_EQ(last.rfind("duration: ", 0), 0u) << last;
  EXPECT_NE(last.find(", anomaly: false"), std::string::npos) << last;

  // What the driver saw.
  auto shown = t.ScreensSince(mark);
  ASSERT_GE(shown.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 5),
            (std::vector<std::string>{std::string("wait ") + kReadingPlate,
                                      std::string("alert 111 ") + kPlateMessage111,
                                      std::string("wait ") + kProcessing, "gate_in Selamat Datang", "standby"}));
  auto welcome = t.display().WaitForScreen("gate_in", 1s);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->Text("license_plate"), "B 1234 XY");

  // The ticket.
  auto jobs = t.lane().printer().Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const PrintedJob& ticket = jobs[0];
  EXPECT_EQ(ticket.error, "");
  EXPECT_EQ(ticket.Texts(), (std::vector<std::string>{"TIKET MASUK", "", "Mall Simulasi",
                                                       "ID           : TKT-0001",
                                                       "Pintu        : Pintu Masuk 1",
                                                       "Waktu Masuk  : 2026-12-15 08:00:00",
                                                       "Plat Nomor   : B 1234 XY", "", "",
                                                       "JANGAN TINGGALKAN STRUK DAN",
                                                       "BARANG BERHARGA DI DALAM KENDARAAN ANDA"}));
  EXPECT_EQ(ticket.qr, "TKT-0001");
  EXPECT_EQ(ticket.qr_line, 8u);
  EXPECT_TRUE(ticket.cut);

  // One open and one close pulse; the lamp went green with the barrier and red after.
  EXPECT_EQ(t.field().Pulses(1), 1);
  EXPECT_EQ(t.field().Pulses(2), 1);
  EXPECT_TRUE(t.field().BarrierDown());
  EXPECT_FALSE(t.field().LampGreen());
  EXPECT_EQ(CountHelp(t.cloud(), "emergency_gateforcedopen"), 0u);
}

TEST(EntryLane, VehicleBackingAwayBeforeTheTicketResetsTheLane) {
  EntryLane t;
  ASSERT_TRUE(t.Start());
  auto arrived = Clock::now();
  ASSERT_TRUE(t.ArriveAndReadPlate());
  const size_t mark = t.Mark();
  t.field().VehicleBackAway();
  ASSERT_TRUE(t.WaitForScreenSince(mark, "standby")) << t.lane().Output();
  ASSERT_TRUE(t.lane().WaitForOutput("reset control.", 5s)) << t.lane().Output();
  EXPECT_EQ(t.cloud().CountTo(kGateInPath), 0u);
  EXPECT_EQ(t.cloud().CountTo(kGateInResponsePath), 0u);
  EXPECT_EQ(t.field().Pulses(1), 0);
  EXPECT_TRUE(t.field().BarrierDown());

  // The lane is clean again: the next arrival is checked anew (loop edges closer than
  // one second apart are not taken, so wait out that window first).
  std::this_thread::sleep_until(arrived + 1100ms);
  ASSERT_TRUE(t.ArriveAndReadPlate());
  EXPECT_EQ(t.cloud().CountTo(kCheckLprInPath), 2u);
  EXPECT_EQ(t.lane().CountOutput(kLprAlreadyChecked), 0u);
}

TEST(EntryLane, PlateNotReadShowsTheAlertTwiceAndIsCheckedAgainOnTheNextArrival) {
  EntryLane t;
  LprOutcome unread = DefaultLprOutcome();
  unread.plate_number = "";
  unread.lpr_detected = 0;
  t.cloud().Queue("POST", kCheckLprInPath, CloudReply(311, unread.Data()));
  ASSERT_TRUE(t.Start());
  const size_t mark = t.Mark();
  auto arrived = Clock::now();
  t.field().VehicleArrive();
  const std::string alert = std::string("alert 311 ") + kPlateNotRead;
  ASSERT_TRUE(t.display().WaitForScreen("alert", 5s, [&](const DisplayScreen& s) { return Show(s) == alert; }))
      << t.lane().Output();
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    auto shown = t.ScreensSince(mark);
    if (std::count(shown.begin(), shown.end(), alert) >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(t.ScreensSince(mark),
            (std::vector<std::string>{std::string("wait ") + kReadingPlate, alert, alert}));
  EXPECT_FALSE(t.cloud().WaitFor([](const auto& r) { return HasTrackingStep(r, 1); }, 0ms))
      << "a plate not read is not a tracked step";

  // The driver backs off and pulls up again: the plate is read this time.
  t.field().VehicleBackAway();
  ASSERT_TRUE(t.lane().WaitForOutput("loop 1 released", 3s));
  std::this_thread::sleep_until(arrived + 1100ms);
  ASSERT_TRUE(t.ArriveAndReadPlate());
  EXPECT_EQ(t.cloud().CountTo(kCheckLprInPath), 2u);
  EXPECT_EQ(t.lane().CountOutput(kLprAlreadyChecked), 0u);
  EXPECT_EQ(t.cloud().CountTo(kGateInPath), 0u);

  // The scrape: the plate not read, the vehicle that left, and the refusal's code.
  const std::string scrape = SendCommand(t.lane().endpoints().webserver_addr, "GET", "/metrics").body;
  for (const char* line : {"zivarar_vehicles_total{outcome=\"plate_not_read\"} 1\n",
                           "zivarar_vehicles_total{outcome=\"left_without_passing\"} 1\n",
                           "zivarar_cloud_refusals_total{operation=\"check_lpr_in\",code=\"311\"} 1\n"}) {
    EXPECT_NE(scrape.find(line), std::string::npos) << line << "\n" << scrape;
  }
}

// The wait screen is held up by the display for half the cloud's time limit, so the
// LPR request starts that much after the wait watchdog: the watchdog fires while the
// request is still within its own limit.
TEST(EntryLane, CloudSlowerThanTheTimeLimitShowsTheHelpAlert) {
  struct Case {
    const char* name;
    int answer_after_ms;
    std::vector<std::string> screens;  // after the arrival
  };
  const std::string waiting = std::string("wait ") + kReadingPlate;
  const std::string help = std::string("alert 911 ") + kPressHelp;
  const Case cases[] = {
      {"answer after the watchdog, within the request limit", 800,
       {waiting, help, std::string("alert 111 ") + kPlateMessage111}},
      {"no answer within the request limit", 2500, {waiting, help}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryLane t({}, 1);
    t.display().Queue("POST", "/wait", Slow(Reply{200, "{}"}, 500));
    t.cloud().Queue("POST", kCheckLprInPath, Slow(CloudReply(111, DefaultLprOutcome().Data()), c.answer_after_ms));
    ASSERT_TRUE(t.Start());
    const size_t mark = t.Mark();
    auto arrived = Clock::now();
    t.field().VehicleArrive();
    ASSERT_TRUE(t.WaitForScreenSince(mark, help, 5s)) << t.lane().Output();
    // The check has ended either way once the client logged its outcome.
    ASSERT_TRUE(t.lane().WaitForOutput(c.answer_after_ms < 1000 ? "Check LPR success" : "Check LPR failed1", 5s))
        << t.lane().Output();
    // The driver waits past a second watchdog period, then backs away: the watchdog
    // ended with the check, so nothing comes between the outcome and the standby.
    std::this_thread::sleep_until(arrived + 2600ms);
    t.field().VehicleBackAway();
    ASSERT_TRUE(t.WaitForScreenSince(mark, "standby")) << t.lane().Output();
    auto expected = c.screens;
    expected.push_back("standby");
    EXPECT_EQ(t.ScreensSince(mark), expected);
  }
}

TEST(EntryLane, PrinterMissingAtTheTicketCancelsTheEntryAndCallsForHelp) {
  EntryLane t;
  // The printer drops off the bus while the gate-in is on its way and is back once the
  // entry is cancelled (a printer missing for longer ends the process at the next
  // device check, which is another scenario).
  UsbPrinter* printer = &t.lane().printer();
  t.cloud().Route("POST", kGateInPath, [printer](const RecordedRequest&) {
    std::this_thread::sleep_for(200ms);
    printer->Unplug();
    return CloudReply(200, DefaultGateInOutcome().Data());
  });
  t.cloud().Route("POST", kCancelGateInPath, [printer](const RecordedRequest&) {
    printer->Plug();
    return CloudReply(200, nlohmann::json::object());
  });
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  const size_t mark = t.Mark();
  t.field().PressTicket();
  ASSERT_TRUE(t.WaitForScreenSince(mark, std::string("alert 419 ") + kPrintFailed)) << t.lane().Output();
  ASSERT_TRUE(t.cloud().WaitFor(
      [](const auto& reqs) {
        return std::any_of(reqs.begin(), reqs.end(), [](const RecordedRequest& r) {
          return r.path == kAskHelpPath && r.Field("type") == "emergency_printer";
        });
      },
      5s))
      << t.lane().Output();
  auto cancel = t.cloud().RequestsTo(kCancelGateInPath);
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].Field("transaction_id"), "TRX-0001");
  EXPECT_EQ(cancel[0].Field("gate_id"), "G01");
  RecordedRequest help;
  for (const auto& r : t.cloud().RequestsTo(kAskHelpPath)) {
    if (r.Field("type") == "emergency_printer") help = r;
  }
  EXPECT_EQ(help.Field("gate_id"), "G01");
  EXPECT_EQ(help.Field("title"), "Terjadi Error Printer di Pintu Masuk 1 Mall Simulasi");
  EXPECT_EQ(help.Field("message"), "Segera menuju ke Pintu Masuk 1 Mall Simulasi");
  EXPECT_EQ(help.Field("transaction_id"), "TRX-0001");
  EXPECT_EQ(help.Field("ticket_id"), "TKT-0001");
  EXPECT_TRUE(t.lane().WaitForOutput("ask help sent. ask type: emergency_printerstatus: success", 5s));

  EXPECT_EQ(t.lane().printer().JobCount(), 0u);
  EXPECT_EQ(t.field().Pulses(1), 0);
  EXPECT_TRUE(t.field().BarrierDown());
  auto shown = t.ScreensSince(mark);
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& s) { return s.rfind("gate_in", 0) == 0; }),
            0);

  // The gate-in stays taken until the lane is reset: another press does nothing.
  std::this_thread::sleep_for(1100ms);
  t.field().PressTicket();
  EXPECT_TRUE(t.lane().WaitForOutput("gate in process is taken by another process", 3s)) << t.lane().Output();
  EXPECT_EQ(t.cloud().CountTo(kGateInPath), 1u);
  EXPECT_FALSE(t.lane().WaitExit(0ms).has_value()) << t.lane().Output();
}

TEST(EntryLane, PrinterUnpluggedEndsTheProcessOnceHelpIsCalled) {
  EntryLane t;
  t.lane().printer().Unplug();
  ASSERT_TRUE(t.lane().StartController());
  // The device check runs every five seconds (and on every input change).
  auto alert = t.display().WaitForScreen("alert", 15s, [](const DisplayScreen& s) {
    return s.Text("custom_code") == "714";
  });
  ASSERT_TRUE(alert) << t.lane().Output();
  EXPECT_EQ(alert->Text("message"), "Printer tidak terhubung");
  auto status = t.lane().WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << t.lane().Output();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(CountHelp(t.cloud(), "emergency_printerdisconnected"), 1u);
  auto indicator = t.display().LastIndicator();
  ASSERT_TRUE(indicator);
  EXPECT_EQ(indicator->Field("printer"), "false");
}

TEST(EntryLane, NextVehicleWaitingWhenTheBarrierComesDownIsCheckedAtOnce) {
  EntryLane t;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ArriveAndReadPlate());
  ASSERT_TRUE(t.TicketAndBarrierUp());
  ASSERT_TRUE(t.WaitForTracking(3));

  t.field().VehicleDriveThrough();
  ASSERT_TRUE(t.lane().WaitForOutput("loop 1 released", 5s)) << t.lane().Output();
  t.field().VehicleArrive();  // the next vehicle pulls up behind the first
  ASSERT_TRUE(t.lane().WaitForOutput(kLprAlreadyChecked, 5s)) << t.lane().Output();
  const size_t mark = t.Mark();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 10s)) << t.lane().Output();
  EXPECT_EQ(t.cloud().CountTo(kCheckLprInPath), 1u) << "checked before the barrier came down";

  ASSERT_TRUE(t.cloud().WaitForCount(kCheckLprInPath, 2, 5s)) << t.lane().Output();
  ASSERT_TRUE(t.WaitForScreenSince(mark, std::string("alert 111 ") + kPlateMessage111)) << t.lane().Output();
  auto shown = t.ScreensSince(mark);
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 3),
            (std::vector<std::string>{"standby", std::string("wait ") + kReadingPlate,
                                      std::string("alert 111 ") + kPlateMessage111}));
  auto checks = t.cloud().RequestsTo(kCheckLprInPath);
  EXPECT_NE(checks[1].Field("tracking_code"), checks[0].Field("tracking_code"));
  EXPECT_EQ(t.lane().CountOutput("loop 1 detected"), 2u);  // no new arrival was needed
}

TEST(EntryLane, BarrierLiftedByHandWhileClosedCallsForHelp) {
  EntryLane t;
  ASSERT_TRUE(t.Start());
  // One commanded cycle: its opening raises no alarm, and the lane knows the barrier
  // is closed afterwards.
  ASSERT_TRUE(t.ArriveAndReadPlate());
  ASSERT_TRUE(t.TicketAndBarrierUp());
  t.field().VehicleDriveThrough();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 10s)) << t.lane().Output();
  ASSERT_TRUE(t.lane().WaitForOutput("reset control.", 5s));
  EXPECT_EQ(CountHelp(t.cloud(), "emergency_gateforcedopen"), 0u);

  std::this_thread::sleep_for(600ms);  // past the limit switch's bounce window
  t.field().ForceBarrierUp();
  ASSERT_TRUE(t.cloud().WaitFor(
      [](const auto& reqs) {
        return std::any_of(reqs.begin(), reqs.end(), [](const RecordedRequest& r) {
          return r.path == kAskHelpPath && r.Field("type") == "emergency_gateforcedopen";
        });
      },
      5s))
      << t.lane().Output();
  EXPECT_TRUE(t.lane().WaitForOutput("limit down rise, last gate position: closed", 1s)) << t.lane().Output();
  EXPECT_TRUE(t.lane().WaitForOutput("thief detected from limit top fall event", 1s));
  EXPECT_TRUE(t.lane().WaitForOutput("Help sent. ask type: emergency_gateforcedopen status: success", 5s))
      << t.lane().Output();
  EXPECT_EQ(CountHelp(t.cloud(), "emergency_gateforcedopen"), 1u);
  EXPECT_EQ(t.field().Pulses(1), 1);  // only the commanded opening
}

TEST(EntryLane, LockStateAtStartUpKeepsTheBarrierUpAfterTheVehicle) {
  EntryLane t(std::map<std::string, std::string>{{"gate_lock_state", "lock"}, {"max_opened_gate_duration", "1"}});
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] up", 5s)) << t.lane().Output();
  // The barrier-up event is handled (tracking step 3); the barrier is meant to stay up,
  // so there is no open-too-long alarm.
  ASSERT_TRUE(t.WaitForTracking(3)) << t.lane().Output();
  ASSERT_TRUE(t.lane().WaitForOutput("gate in lock state: the barrier stays up, no open-too-long watch", 3s))
      << t.lane().Output();
  ASSERT_TRUE(t.ArriveAndReadPlate());
  size_t jobs = t.lane().printer().JobCount();
  t.field().PressTicket();
  ASSERT_TRUE(t.lane().printer().WaitForAnswered(jobs + 1, 5s)) << t.lane().Output();
  ASSERT_TRUE(t.display().WaitForScreen("gate_in", 5s)) << t.lane().Output();

  // The driver takes the ticket and drives on at once.
  t.field().VehicleDriveThrough();
  ASSERT_TRUE(t.WaitForTracking(5, 5s)) << t.lane().Output();
  ASSERT_TRUE(t.lane().WaitForOutput("gate in lock state", 3s)) << t.lane().Output();
  ASSERT_TRUE(t.cloud().WaitForCount(kGateInResponsePath, 1, 3s));
  EXPECT_EQ(t.field().Pulses(2), 0);
  EXPECT_TRUE(t.field().BarrierUp());

  // The transaction is not reset by the barrier, so the next vehicle waits for a reset.
  t.field().VehicleArrive();
  ASSERT_TRUE(t.lane().WaitForOutput(kLprAlreadyChecked, 5s)) << t.lane().Output();
  EXPECT_EQ(t.cloud().CountTo(kCheckLprInPath), 1u);
  EXPECT_EQ(t.field().Pulses(2), 0);
  EXPECT_TRUE(t.field().BarrierUp());
  EXPECT_EQ(CountHelp(t.cloud(), "emergency_closegate"), 0u) << "well past max_opened_gate_duration";
}

}  // namespace
}  // namespace zivarar::sim
