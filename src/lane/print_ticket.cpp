#include "lane/print_ticket.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "net/utils.h"
#include "lane/cycle_task.h"
#include "base/control_log.h"
#include "base/texts.h"
#include "devices/printer.h"
#include "base/task.h"

namespace zivarar::control {

namespace {

constexpr auto kPrintTimeout = std::chrono::seconds(2);
// How long an abandoned job is given to end once its transfer was cancelled.
constexpr auto kCancelGrace = std::chrono::seconds(1);

struct AlertSlot {
  std::mutex mu;
  AlertFn alert;
  std::string iconIn;
  std::string iconOut;
};

AlertSlot& Slot() {
  static AlertSlot* s = new AlertSlot;  // lives for the process
  return *s;
}

// Room for one result; a result that arrives after the caller gave up is kept here and
// dropped with the last reference.
struct ResultBox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;
  std::stop_source cancel;  // abandons the job: its transfer is cancelled
};

void ShowAlert(const std::string& message, bool entry) {
  AlertFn alert;
  std::string icon;
  {
    auto& s = Slot();
    std::lock_guard<std::mutex> lk(s.mu);
    alert = s.alert;
    icon = entry ? s.iconIn : s.iconOut;
  }
  if (!alert) {
    Log().Warn("no display alert for: ", message);
    return;
  }
  if (Error err = alert(message, "419", icon)) Log().Error("print failure alert: ", err.text());
}

}  // namespace

void SetPrintAlert(AlertFn alert, std::string iconInUrl, std::string iconOutUrl) {
  auto& s = Slot();
  std::lock_guard<std::mutex> lk(s.mu);
  s.alert = std::move(alert);
  s.iconIn = std::move(iconInUrl);
  s.iconOut = std::move(iconOutUrl);
}

void printFailed(Lane& c) {
  // The print was of a vehicle whose cycle has ended: its failure screen and help
  // request would land on the next vehicle.
  if (!CycleTask::Current(c).Live("print failure handling")) return;
  auto& log = Log();
  const api::Gate gate = c.gate();
  std::string trxId, plate, ticketId;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    trxId = c.transaction.TransactionId;
    plate = c.transaction.LicensePlate;
    ticketId = c.transaction.TicketId;
  }
  if (gate.Type == "in") {
    // The result is not examined: the operator is called either way.
    (void)c.apiClient->CancelGateIn(trxId, gate.GateID);
    ShowAlert("Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!", true);
  } else if (gate.Type == "out") {
    ShowAlert("Struk gagal dicetak\nSedang memanggil petugas", false);
  }
  const std::string type = "emergency_printer";
  api::HelpText text = api::HelpTextFor(type, gate.Name, gate.LocationName);
  Error err = c.apiClient->AskHelp(gate.GateID, type, text.title, text.message, plate, ticketId, trxId,
                                   api::GetTimeStr());
  log.Info("ask help sent. ask type: " + type + "status: " + (err ? "failed" : "success"));
}

Error printTicket(Lane& c) {
  auto& log = Log();
  const api::Gate gate = c.gate();

  // The receipt of a card-paid exit comes from the copy kept for it.
  config::TransactionData src;
  bool fromTicketCopy = false;
  if (gate.Type == "out") {
    std::lock_guard<config::Transaction> lk(c.tempTransactionTicket);
    if (!c.tempTransactionTicket.CardType.empty()) {
      src = c.tempTransactionTicket.Data();
      fromTicketCopy = true;
    }
  }
  if (!fromTicketCopy) {
    std::lock_guard<config::Transaction> lk(c.transaction);
    src = c.transaction.Data();
  }
  const std::string price = formatRupiah(src.Price + src.Fine);
  const std::string paymentMethod = src.PaymentMethod.empty() ? "by system" : src.PaymentMethod;
  const std::string gateName = gate.Name + " " + gate.Type;
  const std::string balance = formatRupiah(src.CardBalance);

  auto box = std::make_shared<ResultBox>();
  auto deliver = [box](Error err) {
    std::lock_guard<std::mutex> lk(box->mu);
    box->result = std::move(err);
    box->cv.notify_all();
  };
  const auto deadline = std::chrono::steady_clock::now() + kPrintTimeout;
  const std::stop_token cancel = box->cancel.get_token();
  bool started = false;  // a lane of another type starts no job

  if (gate.Type == "in") {
    log.Info("print time in: " + src.InDate);
    started = true;
    Spawn([deliver, src, gate, cancel] {
      deliver(printer::WriteIn(src.TicketId, gate.Name, src.InDate, src.LicensePlate, gate.LocationName,
                               src.TicketId, cancel));
    });
  } else if (gate.Type == "out") {
    const std::string duration = getDuration(src.InDate, src.OutDate);
    log.Info("print time in: " + src.InDate + " | " + "time out:" + src.OutDate);
    started = true;
    Spawn([deliver, src, gate, paymentMethod, gateName, duration, price, balance, cancel] {
      deliver(printer::WriteOut(paymentMethod, src.TicketId, gateName, src.InDate, src.OutDate, duration, price,
                                gate.VehicleType, src.LicensePlate, balance,
                                src.CardNumber.empty() ? "-" : src.CardNumber,
                                src.CardType.empty() ? "-" : src.CardType, src.TID, src.MID, cancel));
    });
  }

  auto waitResult = [&box](auto until) {
    std::unique_lock<std::mutex> lk(box->mu);
    box->cv.wait_until(lk, until, [&] { return box->result.has_value(); });
    return box->result;
  };
  std::optional<Error> result = waitResult(deadline);
  if (!result) {
    log.Error("print operation timed out");
    // The job is abandoned before the entry is cancelled at the cloud: its transfer is
    // cancelled and the job given a moment to end, so no ticket comes out for a
    // cancelled entry. A job that still completed in that moment did print.
    box->cancel.request_stop();
    if (started) {
      result = waitResult(std::chrono::steady_clock::now() + kCancelGrace);
      if (!result) log.Error("abandoned print job did not end in time");
    }
    if (!result || *result) {
      printFailed(c);
      return Error("print operation timed out");
    }
  }
  if (*result) {
    log.Errorf("print operation error: %v", *result);
    printFailed(c);
    return *result;
  }
  log.Info("print operation success");
  if (CycleTask::Current(c).SetPrinted(true, "printed status")) c.tempTransactionTicket.Reset();
  return {};
}

}  // namespace zivarar::control
