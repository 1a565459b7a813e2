/*
 * Turns a scanned code into a gate-in, a priced exit or a cash-paid exit, depending on the gate
 * type and how far the exit has got. qrHandler deals with the scanner's restart report and drops
 * codes once a transaction exists, then passes the rest on by gate type. Each path claims a guard
 * before it goes to the cloud, so one task proceeds, and the cycle number from that claim ties its
 * later steps to the vehicle. A cash code is considered only after the parking rate was checked.
 */
#include "lane/qr.h"

#include "lane/barrier.h"
#include "lane/cycle_task.h"
#include "lane/lpr.h"
#include "lane/payment.h"
#include "lane/transaction_flow.h"
#include "peers/icons.h"
#include "net/lane_metrics.h"

namespace zivarar::control {

using config::State;

void qrHandler(Lane& c, const std::string& data) {
  SetDeviceUp(Device::kScanner, data != "restart");
  if (data == "restart") {
    if (c.ui) {
      c.ui->Indicator(false, false, false, false, false, false, false, false, false, false);
      c.ui->Alert("Pemindai QR tidak terhubung\nSilahkan hubungi petugas", "715", icons::ScannerTidakTerhubung);
    }
    c.log.Error("qr disconnected");
    const std::string type = "emergency_qrscannerdisconnected";
    EndForDeviceLoss(c, type, [&] { return AskTransactionHelp(c, type); });
    return;
  }
  // Tested after the restart branch, so a lost scanner is still reported while a transaction
  // exists.
  if (c.flag.GetTransactionStatus()) {
    c.log.Error("QR not executed. transaction already exist");
    return;
  }
  const std::string type = c.gate().Type;
  if (type == "in") {
    qrHandlerIn(c, data);
  } else if (type == "out") {
    qrHandlerOut(c, data);
  }
}

void qrHandlerIn(Lane& c, const std::string& data) {
  if (!c.loop1Occupied()) return;
  uint64_t cycle = 0;
  // The guard is not given back in this function: CompleteGateIn moves it to Ready on a refusal or
  // to Done after the entry.
  if (!c.flag.ClaimNow(config::Guard::GateIn, &cycle)) {
    c.log.Error("gate in process is taken by another process");
    return;
  }
  CycleScope scope(CycleTask(c, cycle));
  std::string lprData, trxId, plate;
  {
    // Copied in a block of its own so that the lock is released before the cloud call.
    std::lock_guard<config::Transaction> lk(c.transaction);
    lprData = c.transaction.LprData;
    trxId = c.transaction.TransactionId;
    plate = c.transaction.LicensePlate;
  }
  const api::Gate gate = c.gate();
  api::GateInResult r = c.apiClient->GateIn(gate.GateID, "ticket", data, gate.VehicleType, lprData, trxId, plate);
  c.log.Info("QR sent");
  CompleteGateIn(c, r, trxId, VehicleOutcome::kEnteredCode);
}

void qrHandlerOut(Lane& c, const std::string& data) {
  const char* const kTaken = "QR detected, check parking rate has been taken by another process";
  if (!c.loop1Occupied()) {
    c.log.Error("QR detected, but no vehicle detected");
    return;
  }
  if (c.flag.GetParkingRateChecked()) {
    c.log.Error("QR detected, parking rate has checked");
    // rfind from position 0 matches only at the start: "QRCASH12" passes, "12QRCASH" does not.
    if (data.size() > 5 && data.rfind("QRCASH", 0) == 0) {
      c.log.Warn("QRCASH detected. cash payment method is used");
      qrHandlerOutCash(c, data);
    }
    return;
  }
  // An early way out only; the state may change right after this read, so the claim below decides.
  if (c.flag.GetCheckParkingRateState() != State::Ready) {
    c.log.Error(kTaken);
    return;
  }
  if (!c.transaction.GetIsLprDetected()) {
    c.log.Error("ticket detected, but LPR not detected");
    return;
  }
  // Of two codes (or a code and a card) arriving together only one prices the exit.
  uint64_t cycle = 0;
  if (!c.flag.ClaimParkingRateCheck(&cycle)) {
    c.log.Error(kTaken);
    return;
  }
  CycleScope scope(CycleTask(c, cycle));
  PriceExit(c, data, nullptr);
}

void qrHandlerOutCash(Lane& c, const std::string& data) {
  std::string trxId, plate;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    trxId = c.transaction.TransactionId;
    plate = c.transaction.LicensePlate;
  }
  // A card or QRIS payment closing the exit at the same moment keeps it.
  uint64_t cycle = 0;
  if (!c.flag.ClaimNow(config::Guard::GateOut, &cycle)) {
    c.log.Error("gate out has taken by another process");
    return;
  }
  const CycleTask task(c, cycle);
  CycleScope scope(task);
  api::GateOutResult r = c.apiClient->GateOut(c.gate().GateID, trxId, "", "", "", plate, data);
  if (r.err) {
    // Back to Ready, so that after a refused gate-out the exit can be claimed again.
    task.SetState(config::Guard::GateOut, State::Ready, "gate-out guard");
    return;
  }
  if (!StoreTransactionId(c, task, r.transactionId, "Cash")) return;
  transactionSuccess(c);
  CountVehicle(VehicleOutcome::kExitedCashCode);
  task.SetState(config::Guard::GateOut, State::Done, "gate-out guard");
}

}  // namespace zivarar::control
