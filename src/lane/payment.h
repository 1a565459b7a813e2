// Prepaid card payments: a card read while the exit lane waits for the driver (the card
// number is the ticket, the cloud prices the exit), the outcome of each charge attempt
// (settlement recorded, gate-out, barrier open; or what the driver is to do), and an
// entry by card that the NFC service reports.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "lane/lane.h"
#include "lane/cycle_task.h"
#include "devices/sti.h"
#include "net/lane_metrics.h"

namespace zivarar::control {

// The card reader session as the transaction steps use it.
class StiPort : public CardReaderPort {
 public:
  explicit StiPort(payment::STI& sti) : sti_(sti) {}
  bool GetParkingPaid() override { return sti_.GetParkingPaid(); }
  void SetParkingPaid(bool v) override { sti_.SetParkingPaid(v); }
  void SetChecked(bool v) override { sti_.SetChecked(v); }
  void SetState(const std::string& state) override { sti_.SetState(state); }
  void CancelDeductCorrection() override { sti_.CancelDeductCorrection(); }

 private:
  payment::STI& sti_;
};

// The card that priced an exit.
struct CardRead {
  std::string type;
  std::string number;
  uint32_t balance = 0;
};

// Prices the exit of the vehicle at loop 1 once the caller took the rate guard: the wait
// screen, the cloud's rate for ticketId (the response watcher runs meanwhile), then the
// refusal screens, the free exit, or the payment screen with QRIS, its poller and the
// card session charging. card: the card tapped to price it; null for a scanned ticket.
void PriceExit(Lane& c, const std::string& ticketId, const CardRead* card);

// The gate-in answer's ticket id, plate, images, member name and entry time into t (the
// caller holds the record's lock).
void ApplyGateIn(config::TransactionData& t, const api::GateInResult& r);
// The same into the current transaction (with the transaction id sent, trxId, when
// storeTrxId) while task's cycle lasts; false (logged) once it has ended. An entry the
// cloud accepted for an ended cycle (the vehicle left before the answer came) is
// cancelled there again, as one whose ticket did not print: no entry stays open at the
// cloud for a vehicle that never entered.
bool StoreGateIn(Lane& c, const CycleTask& task, const api::GateInResult& r, const std::string& trxId,
                 bool storeTrxId);

// The end of an entry by card or scanned code once the cloud answered the gate-in: the
// refusal screen and the guard back to Ready, or the entry recorded, the barrier open,
// and the guard Done after the settle pause.
void CompleteGateIn(Lane& c, const api::GateInResult& r, const std::string& trxId,
                    VehicleOutcome entered = VehicleOutcome::kEnteredCard);

// A card read in state "readcard" (exit lane): prices the exit with the card number as
// ticket and puts up the payment screen, then switches the session to charging.
void stiOut(Lane& c, const std::string& cardType, const std::string& cardNumber, uint32_t balance);

// The outcome of a charge attempt. On success the settlement row is synced to disk
// first; the gate-out is recorded in the failed-transaction file before it is sent and
// taken out again once the cloud accepted it; then the barrier opens.
void stiDeductHandler(Lane& c, const std::string& cardType, const std::string& cardNumber, uint32_t cardBal,
                      const std::string& settlement, const Error& err);

// What the charge about to be made is for (the payment record of the current exit), as
// the payment journal keeps it.
payment::ChargeFor ChargeForNow(Lane& c);
// A journalled charge found made after the lane restarted (or when its card came back):
// its settlement row, failed-transaction row and gate-out are written and sent from the
// journal, and its vehicle is held as paid (HoldUnreleasedExits).
void OnRecoveredCharge(Lane& c, const payment::JournalEntry& e, const paymentreader::Transaction& record);
// Writes and delivers what is missing of every charged journal entry (a row that could
// not be written when the disk was full, a gate-out whose row removal failed).
void FinishUnfinishedCharges(Lane& c);
// The journal's charges without an outcome: the unresolved-charges file and the metrics.
void ReportOpenCharges(Lane& c);
// Charges made for the vehicle that stands at loop 1 since start-up (the lane died before
// it was let out): that vehicle's next card read completes the exit without a second
// charge. Charges whose vehicle is not there any more are marked gone.
void HoldUnreleasedExits(Lane& c);
// The vehicle has gone (the lane is reset): charged exits are marked gone and no held
// charge lets anyone out any more.
void ForgetRecoveredExits(Lane& c);

// A card reported by the NFC service (entry lane): gate-in with the card as credential.
void stiIn(Lane& c, const std::string& cardType, const std::string& cardNumber, uint32_t balance);

}  // namespace zivarar::control
