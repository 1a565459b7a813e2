#include "lane/events.h"

#include <algorithm>
#include <thread>

#include "net/utils.h"
#include "base/timefmt.h"
#include "lane/barrier.h"
#include "lane/cycle_task.h"
#include "lane/lpr.h"
#include "lane/payment.h"
#include "lane/print_ticket.h"
#include "peers/telemetry.h"
#include "lane/transaction_flow.h"
#include "peers/icons.h"
#include "devices/printer.h"
#include "net/lane_metrics.h"

namespace zivarar::control {

namespace {

using config::State;

// Claims a loop guard for its handler and sets it to Done on every return, unless the
// lane was reset meanwhile (the next cycle's guard is not the handler's).
class LoopGuard {
 public:
  LoopGuard(Lane& c, config::Guard g, const char* what) : c_(c), g_(g), what_(what) {
    claimed_ = c.flag.ClaimNow(g, &cycle_);
  }
  ~LoopGuard() {
    if (claimed_) CycleTask(c_, cycle_).SetState(g_, State::Done, what_);
  }
  bool claimed() const { return claimed_; }
  LoopGuard(const LoopGuard&) = delete;
  LoopGuard& operator=(const LoopGuard&) = delete;

 private:
  Lane& c_;
  config::Guard g_;
  const char* what_;
  uint64_t cycle_ = 0;
  bool claimed_ = false;
};

// The id the backend knows the vehicle by: the transaction id, or the ticket id.
std::string TransactionIdOf(const config::TransactionData& t) {
  return t.TransactionId.empty() ? t.TicketId : t.TransactionId;
}

}  // namespace

void startVehicleCycle(Lane& c) {
  if (c.cycleMonitor) c.cycleMonitor->Start();
  c.tracking.StartCycle();
  checkLPR(c);
}

void recordTrackingStep(Lane& c, int step) { c.tracking.ReportStep(step, ""); }

void loop1FallHandler(Lane& c) {
  LoopGuard guard(c, config::Guard::Loop1Fall, "loop 1 fall guard");
  if (!guard.claimed()) {
    c.log.Warn("loop 1 fall in processing");
    return;
  }
  const api::Gate gate = c.gate();
  gpio::GpioHandler* g = c.gpioReady.load();
  if (gate.HO && (g == nullptr || !g->GetLimitDownState())) {
    c.log.Warn("barier not closed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, gate.CheckLprDelay)));
  if (!c.loop1Occupied()) {
    c.log.Warn("loop 1 bouncing detected");
    return;
  }
  if (c.flag.GetLPRCheckedStatus()) {
    c.log.Warn("LPR has been checked, reset gate to retry the transaction");
    return;
  }
  startVehicleCycle(c);
}

void loop1RiseHandler(Lane& c) {
  LoopGuard guard(c, config::Guard::Loop1Rise, "loop 1 rise guard");
  if (!guard.claimed()) {
    c.log.Warn("loop 1 rise in processing");
    return;
  }
  std::string id;
  bool checked = false;  // the vehicle's LPR check began
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    id = TransactionIdOf(c.transaction);
    checked = !c.transaction.InDateLocal.empty();
  }
  if (c.flag.GetTransactionStatus()) {
    if (Error err = c.apiClient->GateResponse(c.gate().Type, id)) c.log.Error("gate response: " + err.text());
  } else {
    if (checked) CountVehicle(VehicleOutcome::kLeftWithoutPassing);
    resetControl(c);
  }
}

void loop2FallHandler(Lane& c) {
  LoopGuard guard(c, config::Guard::Loop2Fall, "loop 2 fall guard");
  if (!guard.claimed()) {
    c.log.Warn("loop 2 fall in processing");
    return;
  }
  recordTrackingStep(c, TRACKING_STEP_4);
}

void loop2RiseHandler(Lane& c) {
  LoopGuard guard(c, config::Guard::Loop2Rise, "loop 2 rise guard");
  if (!guard.claimed()) {
    c.log.Warn("loop 2 rise in processing");
    return;
  }
  recordTrackingStep(c, TRACKING_STEP_5);  // sends the summary and closes the cycle
  c.tempTransactionTicket.Reset();
  const std::string lock = c.flag.GetGateLockState();
  if (lock == "lock") {
    c.log.Warn("gate in lock state");
  } else if (lock == "unlock") {
    SpawnFlowTask(c, [&c] { closeGate(c); });
  } else {
    c.log.Errorf("%s is invalid gate lock state", lock);
  }
}

void limitTopFallHandler(Lane& c) {
  const int64_t maxOpened = c.gate().MaxOpenedGateDuration;
  SpawnFlowTask(c, [&c, maxOpened] { closeGateHelp(c, maxOpened); });
  c.flag.SetGatePosition("opened");
  recordTrackingStep(c, TRACKING_STEP_3);
}

void limitTopRiseHandler(Lane& /*c*/) {}

void limitDownFallHandler(Lane& c) {
  c.flag.SetGatePosition("closed");
  std::string inDateLocal, id;
  bool member = false, membership = false;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    inDateLocal = c.transaction.InDateLocal;
    member = c.transaction.IsMember;
    membership = c.transaction.IsMembership;
    id = TransactionIdOf(c.transaction);
  }
  if (member && membership) {
    c.log.Info("member lock trigger");
    if (Error err = c.apiClient->MemberLock(id, inDateLocal)) c.log.Error("member lock: " + err.text());
  }
  if (!c.flag.GetTransactionStatus()) return;
  resetControl(c);
  if (c.loop1Occupied()) SpawnFlowTask(c, [&c] { startVehicleCycle(c); });
}

void forcedOpenAlert(Lane& c) {
  c.log.Error("thief detected from limit top fall event");
  const std::string type = "emergency_gateforcedopen";
  if (AskDeviceHelp(c, type)) {
    c.log.Errorf("Help sent. ask type: %s status: %s", type, "failed");
  } else {
    c.log.Infof("Help sent. ask type: %s status: %s", type, "success");
  }
}

void limitDownRiseHandler(Lane& c) {
  const std::string position = c.flag.GetGatePosition();
  c.log.Info("limit down rise, last gate position: " + position);
  if (position != "opening") SpawnFlowTask(c, [&c] { forcedOpenAlert(c); });
}

TicketAction TicketActionFor(const std::string& laneType, bool transactionSuccess, bool printed,
                             bool lprDetected) {
  if (laneType == "in") {
    if (transactionSuccess) return TicketAction::kAlreadyPrinted;
    return lprDetected ? TicketAction::kGateIn : TicketAction::kLprNotDetected;
  }
  if (laneType == "out" && transactionSuccess) {
    return printed ? TicketAction::kAlreadyPrinted : TicketAction::kPrintReceipt;
  }
  return TicketAction::kNothing;
}

void ticketButtonHandler(Lane& c) {
  // The press belongs to the vehicle cycle it was made in.
  CycleScope scope(CycleTask::Current(c));
  const api::Gate gate = c.gate();
  std::string lprData, id, plate;
  bool lprDetected = false;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    lprDetected = c.transaction.LprDetected;
    lprData = c.transaction.LprData;
    id = c.transaction.TicketId.empty() ? c.transaction.TransactionId : c.transaction.TicketId;
    plate = c.transaction.LicensePlate;
  }
  switch (TicketActionFor(gate.Type, c.flag.GetTransactionStatus(), c.flag.GetPrintedStatus(), lprDetected)) {
    case TicketAction::kAlreadyPrinted:
      c.log.Error("ticket already been printed");
      break;
    case TicketAction::kLprNotDetected:
      c.log.Error("LPR not detected");
      break;
    case TicketAction::kGateIn:
      ticketGateIn(c, gate.GateID, gate.VehicleType, lprData, id, plate);
      break;
    case TicketAction::kPrintReceipt:
      CycleTask::Current(c).SetPrinted(true, "printed status");
      if (Error err = printTicket(c)) c.log.Error("print receipt: " + err.text());
      break;
    case TicketAction::kNothing:
      break;
  }
}

void ticketGateIn(Lane& c, const std::string& gateId, const std::string& vehicleType,
                  const std::string& lprData, const std::string& id, const std::string& plate) {
  const CycleTask task = CycleTask::Current(c);
  CycleScope scope(task);
  const config::Claim claim = task.Claim(config::Guard::GateIn, "gate-in claim");
  if (claim == config::Claim::Stale) return;
  if (claim == config::Claim::Taken) {
    c.log.Error("gate in process is taken by another process");
    return;
  }
  if (c.ui && task.Live("gate-in wait screen")) c.ui->Wait("Transaksi sedang diproses. Mohon tunggu...", "");
  api::GateInResult r = c.apiClient->GateIn(gateId, "ticket", "", vehicleType, lprData, id, plate);
  if (r.err) {
    gateInErrorHandler(c, r.err);
    task.SetState(config::Guard::GateIn, State::Ready, "gate-in guard");
    return;
  }
  if (!StoreGateIn(c, task, r, id, true)) return;
  // A failed print keeps the gate-in taken until the lane is reset.
  if (Error err = printTicket(c)) {
    c.log.Error("print ticket: " + err.text());
    return;
  }
  if (!task.SetPrinted(true, "printed status")) return;
  transactionSuccess(c);
  CountVehicle(VehicleOutcome::kEnteredTicket);
  std::this_thread::sleep_for(c.flowTiming.gateInSettle);
  task.SetState(config::Guard::GateIn, State::Done, "gate-in guard");
}

std::string AskTypeFor(const AskTypeInputs& in) {
  if (in.laneType == "in") {
    if (in.lprDetected) return "help";
    if (in.checkLprState == State::Processing) return "help";
    if (!in.transactionId.empty()) return "lpr";
    return "help";
  }
  if (in.checkLprState == State::Processing) return "help";
  if (in.parkingRateErrorCode == 313) return "plate_not_similiar";
  if (in.rateChecked) return "payment_cash";
  if (!in.ticketId.empty()) return "help";
  if (!in.lprDetected) return "lpr_out";
  return "help";
}

void emergencyButtonHandler(Lane& c) {
  // The call belongs to the vehicle cycle in which the button was pressed.
  const CycleTask task = CycleTask::Current(c);
  CycleScope scope(task);
  AskTypeInputs in;
  std::string lprData, inDateLocal;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    in.ticketId = c.transaction.TicketId;
    in.transactionId = c.transaction.TransactionId;
    lprData = c.transaction.LprData;
    inDateLocal = c.transaction.InDateLocal;
    in.lprDetected = c.transaction.LprDetected;
  }
  const api::Gate gate = c.gate();
  in.laneType = gate.Type;
  in.checkLprState = c.flag.GetCheckLprState();
  in.parkingRateErrorCode = c.flag.GetCheckParkingRateErrorCode();
  in.rateChecked = c.flag.GetParkingRateChecked();
  const std::string type = AskTypeFor(in);
  const bool cash = type == "payment_cash";
  CountVehicle(VehicleOutcome::kHelpRequested);

  if (cash) {
    showParkingRate(c, "Sedang memanggil petugas. Mohon tunggu...");
    task.SetAskHelpType("payment_cash", "ask-help type");
  } else if (c.ui && task.Live("help screen")) {
    c.ui->Alert("Sedang memanggil petugas. Mohon tunggu...", "", icons::ProsesMemanggilPetugas);
  }
  if (c.apiClient->AskHelp(gate.GateID, type, "", "", lprData, in.ticketId, in.transactionId, inDateLocal)) {
    c.log.Errorf("Help sent. ask type: %s status: failed", type);
    if (!task.Live("help screen")) return;
    if (cash) {
      showParkingRate(c, "Gagal memanggil Petugas");
    } else if (c.ui) {
      c.ui->Alert("Gagal memanggil Petugas", "913", icons::GagalMemanggilPetugas);
    }
    return;
  }
  c.log.Infof("Help sent. ask type: %s status: success", type);
  if (!task.Live("help screen")) return;
  if (cash) {
    showParkingRate(c, "Berhasil memanggil petugas. Mohon tunggu...");
  } else if (c.ui) {
    c.ui->Alert("Berhasil memanggil petugas. Mohon tunggu...", "", icons::BerhasilMemanggilPetugas);
  }
}

void indicatorHandler(Lane& c, bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp,
                      bool limitDown) {
  const bool printerOk =
      c.flowHooks.printerConnected ? c.flowHooks.printerConnected() : printer::CheckConnection();
  SetDeviceUp(Device::kPrinter, printerOk);
  if (!printerOk) {
    if (c.ui) {
      c.ui->Indicator(true, true, true, true, true, true, true, false, true, true);
      c.ui->Alert("Printer tidak terhubung", "714", icons::PrinterTidakTerhubung);
    }
    c.log.Error("printer disconnected");
    const std::string type = "emergency_printerdisconnected";
    EndForDeviceLoss(c, type, [&] { return AskDeviceHelp(c, type); });
    return;
  }
  const bool network =
      c.flowHooks.networkConnected ? c.flowHooks.networkConnected() : checkInternetConnection();
  if (c.ui) c.ui->Indicator(loop1, loop2, limitUp, limitDown, network, true, true, true, ticket, emergency);
  if (c.telemetry) {
    c.telemetry->sendIndicatorToBridge(loop1, loop2, limitUp, limitDown, network, true, true, true, ticket,
                                       emergency);
  }
}

void RegisterLaneHandlers(Lane& c, gpio::GpioHandler& h) {
  Lane* cp = &c;
  h.onLimitDownFallHandler = [cp] { limitDownFallHandler(*cp); };
  h.onLimitDownRiseHandler = [cp] { limitDownRiseHandler(*cp); };
  h.onLimitTopFallHanlder = [cp] { limitTopFallHandler(*cp); };
  h.onLimitTopRiseHanlder = [cp] { limitTopRiseHandler(*cp); };
  h.onLoop1FallHandler = [cp] {
    cp->lastVehicleMs.store(UnixMillis(Clock::now()), std::memory_order_relaxed);
    loop1FallHandler(*cp);
  };
  h.onLoop1RiseHandler = [cp] { loop1RiseHandler(*cp); };
  h.onLoop2FallHandler = [cp] { loop2FallHandler(*cp); };
  h.onLoop2RiseHandler = [cp] { loop2RiseHandler(*cp); };
  h.onIndicatorHandler = [cp](bool l1, bool l2, bool em, bool tk, bool up, bool down) {
    indicatorHandler(*cp, l1, l2, em, tk, up, down);
  };
  h.onEmergencyButtonHandler = [cp] { emergencyButtonHandler(*cp); };
  h.onTicketButtonHandler = [cp] { ticketButtonHandler(*cp); };
  // The cycle monitor waits for loop 1 to change rather than looking all the time.
  h.onLoop1Change = [cp] {
    if (cp->cycleMonitor) cp->cycleMonitor->NotifyInput();
  };
}

}  // namespace zivarar::control
