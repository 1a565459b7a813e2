/*
 * Takes an exit from a tapped card or a ticket to an open barrier, and an entry from a tapped card
 * to a recorded gate-in. stiOut claims the rate check and PriceExit stores the cloud's answer in
 * c.transaction, shows the payment screen and puts the reader into "deduct"; the reader's result
 * then comes back through stiDeductHandler. A taken charge is carried through settlement file,
 * gate-out row, cloud and row removal, with journal marks in between, and FinishCharge picks up
 * from those marks after a break. Work is tied to a vehicle cycle, so steps check that the cycle
 * is live before they touch screens, guards or the shared transaction.
 */
#include "lane/payment.h"

#include <thread>

#include "peers/client.h"
#include "hal/audio.h"
#include "lane/prompts.h"
#include "lane/cycle_task.h"
#include "lane/lpr.h"
#include "lane/response_watch.h"
#include "base/texts.h"
#include "lane/transaction_flow.h"
#include "peers/icons.h"
#include "base/log_format.h"
#include "base/file_io.h"
#include "base/files.h"
#include "base/csv.h"
#include "lane/barrier.h"

namespace zivarar::control {

namespace {

using config::State;

// Offers both ways to pay, so it also serves after 011002, where another tap is welcome.
// kPayByQris replaces it when the driver is sent to QRIS.
const char* const kTapOrScanQris = "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran";
const char* const kPayByQris = "Silahkan melakukan pembayaran menggunakan QRIS";

// Runs the prompt on its own flow task, so the caller can put up its alert while the voice is
// still speaking. The lambda keeps the bare pointer and not the text, so path must outlive the
// task, as a string constant does.
void PlayPromptAsync(Lane& c, const char* path) {
  if (!CycleTask::Current(c).Live("voice prompt")) return;
  if (c.voicePrompts.load()) SpawnFlowTask(c, [path] { audio::Play(path); });
}

// The card reader session, when the lane charges cards.
CardReaderPort* Session(Lane& c) { return c.gate().STIDisable ? nullptr : c.sti.load(); }

// The driver is sent to QRIS: the alert with code, then the payment screen that asks
// for a QRIS payment.
void QrisPrompt(Lane& c, const std::string& code, const PaymentTexts& p, const std::string& qris) {
  if (!CycleTask::Current(c).Live("deduct failure screen")) return;
  if (c.ui) c.ui->Alert(kPayByQris, code, icons::PembayaranQRIS);
  // Holds the calling task so that the alert can be read before the payment screen takes its
  // place.
  std::this_thread::sleep_for(c.flowTiming.alertHold);
  ShowPayment(c, kPayByQris, p, qris);
}

// A charge the lane could not record was not taken: the driver pays by QRIS, and the
// operator is called once until a charge is recorded again.
void ChargeRefused(Lane& c, const PaymentTexts& p, const std::string& qris) {
  CountChargeRefused();
  c.log.Error("card not charged: the payment journal cannot be written; the driver is sent to QRIS");
  // exchange lets one caller through until the flag is cleared again. A failed call clears it at
  // once, so the next refused charge tries the operator again; otherwise DeductSucceeded clears
  // it.
  if (!c.chargeRefusedHelpSent.exchange(true)) {
    const std::string type = "emergency_paymentrecord";
    if (AskDeviceHelp(c, type)) {
      c.log.Errorf("Help sent. ask type: %s status: %s", type, "failed");
      c.chargeRefusedHelpSent = false;
    } else {
      c.log.Infof("Help sent. ask type: %s status: %s", type, "success");
    }
  }
  QrisPrompt(c, "915", p, qris);
}

// What the driver gets for a failed charge attempt.
void DeductFailed(Lane& c, const Error& err, uint32_t cardBal, const PaymentTexts& p,
                  const std::string& qris) {
  const std::string& code = err.text();
  // These four texts leave the screen as it is: no alert, no prompt, and the payment screen stays
  // up.
  if (code == "no-card" || code == "011007" || code == "011008" || code == "011009") return;
  if (code == payment::kChargeNotRecorded) return ChargeRefused(c, p, qris);
  if (code == payment::kChargeUnresolved) return QrisPrompt(c, "911", p, qris);
  // Shares alert code 911 with an unresolved charge: in both cases the driver is moved on to QRIS
  // and not asked to tap again.
  if (code == "read timeout" || code == "011001" || code == "011003") {
    QrisPrompt(c, "911", p, qris);
  } else if (code == "011002") {
    ShowPayment(c, kTapOrScanQris, p, qris);
    PlayPromptAsync(c, audio::kPromptTapAgain);
  } else if (code == "011004") {
    // The prompt starts first and does not block, so voice and alert come together. With cardBal
    // 3000, alert 612 stands for alertHold and then the payment screen names formatRupiah(3000) as
    // the balance left, with QRIS still on offer.
    PlayPromptAsync(c, audio::kPromptBalanceLow);
    if (!CycleTask::Current(c).Live("deduct failure screen")) return;
    if (c.ui) c.ui->Alert("Saldo Anda tidak cukup", "612", icons::SaldoTidakCukup);
    std::this_thread::sleep_for(c.flowTiming.alertHold);
    // The balance of the card on the reader, which is the one that fell short.
    ShowPayment(c,
                logger::Sprintf("Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s",
                                formatRupiah(static_cast<int64_t>(cardBal))),
                p, qris);
  } else if (code == "011005" || code == "011006" || code == "011010") {
    // The reader's own code goes on the alert here, and no payment screen follows, since the
    // driver is to tap the same card again.
    if (c.ui && CycleTask::Current(c).Live("deduct failure screen")) {
      c.ui->Alert("Mohon tap kembali kartu sebelumnya", code, icons::TapKartuKembali);
    }
  } else {
    // A text without a branch of its own gets the tap-again voice and no change of screen.
    PlayPromptAsync(c, audio::kPromptTapAgain);
  }
}

// The charged card's exit: settlement on disk, the gate-out recorded, sent, and taken
// out of the failed-transaction file once the cloud accepted it.
void DeductSucceeded(Lane& c, const std::string& cardType, const std::string& cardNumber, uint32_t cardBal,
                     const std::string& settlement) {
  auto& log = c.log;
  config::TransactionData t;
  {
    // The card fields go in and the copy comes out under one lock, so t holds this charge's card
    // together with its price. The steps below work from t, and later changes to tempTransaction
    // cannot mix into the records.
    std::lock_guard<config::Transaction> lk(c.tempTransaction);
    c.tempTransaction.CardType = cardType;
    c.tempTransaction.CardNumber = cardNumber;
    c.tempTransaction.CardBalance = cardBal;
    t = c.tempTransaction.Data();
  }
  CountCardCharge(t.Price + t.Fine);
  c.chargeRefusedHelpSent = false;
  // The journal entry of this charge (none when charges are not journalled).
  const std::optional<uint64_t> jid = c.journal ? c.journal->ChargedWith(settlement) : std::nullopt;
  // Takes the journal step as a member pointer, such as Settled or Closed. It does nothing without
  // a journal entry, and a failed mark is logged without stopping the exit, because the card has
  // already been charged.
  auto mark = [&](Error (payment::PaymentJournal::*step)(uint64_t)) {
    if (!jid) return;
    if (Error err = (c.journal->*step)(*jid)) log.Error(err.text());
  };
  const api::Gate gate = c.gate();
  const std::string price = std::to_string(t.Price);
  const std::string fine = std::to_string(t.Fine);
  const std::string total = std::to_string(t.Price + t.Fine);

  const std::string fileName = SettlementFileName(Clock::now(), gate.GateID);
  const SettlementData row{t.TransactionId, t.TicketId, t.OutDate, cardType, cardNumber, price, fine, total,
                           settlement, fileName};
  // On failure the Settled mark is left out, and that is what makes FinishCharge write the row
  // from the journal. Marking it regardless would lose the row.
  if (Error err = SaveSettlementData(row, c.settlementFolder, fileName)) {
    log.Errorf("Failed to save settlement data: %s", err.text());
    log.Error("the charge stays in the payment journal; its settlement row is written from there once it can be");
  } else {
    mark(&payment::PaymentJournal::Settled);
  }

  const CycleTask task = CycleTask::Current(c);
  ResponseWatcher watch(c);
  const config::Claim claim = task.Claim(config::Guard::GateOut, "gate-out claim");
  if (claim == config::Claim::Taken) {
    // Charged and recorded; another path is closing the exit.
    log.Error("gate out has taken by another process");
    // Closing the entry keeps FinishCharge from sending a second gate-out for it. A settlement row
    // that failed above is still made up there, because FinishCharge looks at settled before it
    // looks at closed.
    mark(&payment::PaymentJournal::Closed);
    return;
  }
  // The card is charged: its gate-out is recorded and sent even when the vehicle's cycle
  // ended meanwhile (it backed away); only the screens, the barrier and the next
  // vehicle's guard are left alone then.
  const bool live = claim == config::Claim::Claimed;
  if (!live) log.Info("card charged after its vehicle's cycle ended: its gate-out is sent all the same");
  log.Info("transaction ID: " + t.TransactionId);
  log.Info("card type: " + cardType);
  log.Info("card number: " + cardNumber);
  log.Info("plate number: " + t.LicensePlate);
  log.Info("settlement: " + settlement);
  if (c.ui && live && task.Live("deduct wait screen")) c.ui->Wait("Proses transaksi", "");

  // The gate-out is on disk before the cloud hears of it, in turn with the companion.
  if (c.service2) {
    // Waits for its turn and then holds the CSV state at "busy" until the "idle" below. There is
    // no return between the two, and a new one would leave the state busy.
    c.service2->CsvStateWait();
    (void)c.service2->SetGetCsvState("busy");
  }
  const GateOutData pending{gate.GateID, t.TransactionId, settlement, cardType, cardNumber, t.LicensePlate,
                            "",          "",              price,      fine,     total};
  // True when a writer exists and WriteData gave no error. The gate-out is sent to the cloud
  // either way; this value decides what has to be cleaned up afterwards.
  const bool recorded = c.logCSVService && !c.logCSVService->WriteData(pending);
  if (recorded) mark(&payment::PaymentJournal::Queued);
  api::GateOutResult r =
      c.apiClient->GateOut(gate.GateID, t.TransactionId, settlement, cardType, cardNumber, t.LicensePlate, "");
  // Keeps the cloud's transaction ID with the entry; CompleteRecoveredExit prefers that ID to the
  // one the charge was made under.
  if (!r.err && jid) {
    if (Error err = c.journal->Delivered(*jid, r.transactionId)) log.Error(err.text());
  }
  // Four cases. Accepted with a row: the row is removed, then the entry closed, and a failed
  // removal leaves it unclosed. Accepted without a row, or refused with one: closed at once.
  // Refused without a row: neither branch runs, so the entry stays unclosed, as the journal is
  // then what still holds the gate-out.
  if (!r.err && recorded) {
    if (Error err = c.logCSVService->RemoveData(pending)) {
      log.Error("LogCSVService remove data error: ", err.text());
    } else {
      mark(&payment::PaymentJournal::Closed);
    }
  } else if (recorded || !r.err) {
    // Refused: the row stays for later delivery. Accepted without a row: nothing to take out.
    mark(&payment::PaymentJournal::Closed);
  }
  if (c.service2) (void)c.service2->SetGetCsvState("idle");
  watch.Stop();

  // The records are finished by now, so leaving here costs a departed vehicle just its screens and
  // barrier, and the guard stays as the next vehicle needs it.
  if (!live || !task.Live("deduct success")) return;
  if (c.ui) c.ui->Alert("Transaksi berhasil", "", icons::TransaksiBerhasil);
  {
    // From here on the transaction carries the ID the cloud returned, first in tempTransaction and
    // then through StoreTransactionId.
    std::lock_guard<config::Transaction> lk(c.tempTransaction);
    c.tempTransaction.TransactionId = r.transactionId;
    c.tempTransaction.PaymentMethod = "Prepaid Card";
  }
  if (!StoreTransactionId(c, task, r.transactionId, "Prepaid Card")) return;
  transactionSuccess(c);
  CountVehicle(VehicleOutcome::kExitedCard);
  task.SetState(config::Guard::GateOut, State::Done, "gate-out guard");
}

// Looks for the field with a comma on both sides, so 12 is not found in ",123,", and a first or
// last column cannot match. An unreadable file counts as not holding the field, which leads the
// caller to write the row.
bool FileHasField(const std::string& path, const std::string& field) {
  auto text = ReadWholeFile(path);
  return text.ok() && text->find("," + field + ",") != std::string::npos;
}

// A missing key reads as empty text, which the amount conversions below turn into 0.
std::string Field(const payment::ChargeFor& what, const char* key) {
  auto it = what.find(key);
  return it == what.end() ? std::string() : it->second;
}

// Writes what is missing of a charged journal entry's records and delivers its gate-out,
// as a charge's own exit does, without screens: the settlement row, the failed-
// transaction row, the gate-out, the row taken out again once the cloud accepted it. A
// row already in its file (the lane died before the journal heard of it) is not written
// twice. Each step done is marked in the journal.
void FinishCharge(Lane& c, const payment::JournalEntry& e) {
  // Without the reader's record there is no card number or settlement text to write, so an entry
  // whose outcome is still open is left alone.
  if (!e.record || !c.journal) return;
  auto& log = c.log;
  payment::PaymentJournal& j = *c.journal;
  const uint64_t id = e.intent.id;
  const payment::ChargeFor& what = e.intent.what;
  const paymentreader::Transaction& rec = *e.record;
  // The gate stored with the charge wins over the lane's present one, so a changed gate setting
  // does not move an old charge.
  const std::string gateId = Field(what, "gate").empty() ? c.gate().GateID : Field(what, "gate");
  const std::string cardType = paymentreader::CardTypeText(rec.CardType);
  const std::string price = Field(what, "price"), fine = Field(what, "fine");
  // Price "5000" and fine "2000" give "7000"; an empty amount adds 0.
  const std::string total = std::to_string(std::atoll(price.c_str()) + std::atoll(fine.c_str()));
  const std::string trx = Field(what, "trx");
  log.Infof("payment journal: recording charge %d (transaction %s, card %s, Rp %d)", id, trx, rec.CardNumber,
            rec.DeductAmount);
  if (!e.settled) {
    // Named after the time the charge was sent, not the present time, so a later retry looks for
    // the row under the same name and does not add it to another day's or hour's file.
    const std::string fileName = SettlementFileName(e.intent.sentAt, gateId);
    const SettlementData row{trx,  Field(what, "ticket"), Field(what, "out_date"), cardType, rec.CardNumber,
                             price, fine,                 total,                   rec.Raw,  fileName};
    Error err;
    // A row found in the file leaves err empty, so it counts as saved and the missing Settled mark
    // is made up.
    if (!FileHasField(c.settlementFolder + fileName, rec.Raw)) err = SaveSettlementData(row, c.settlementFolder, fileName);
    if (err) {
      log.Errorf("Failed to save settlement data: %s", err.text());
    } else if (Error m = j.Settled(id)) {
      log.Error(m.text());
    }
  }
  // Comes after the settlement step on purpose: a closed entry can still lack its settlement row,
  // but must not be sent again.
  if (e.closed || !c.logCSVService) return;
  const GateOutData row{gateId, trx, rec.Raw, cardType, rec.CardNumber, Field(what, "plate"), "", "", price, fine,
                        total};
  if (c.service2) {
    c.service2->CsvStateWait();
    (void)c.service2->SetGetCsvState("busy");
  }
  // The journal mark or the row itself is proof enough. If the lane stopped after WriteData and
  // before the mark, the file search finds the row, and just the mark is added.
  bool queued = e.queued || FileHasField(c.logCSVService->filePath(), rec.Raw);
  if (!queued && !c.logCSVService->WriteData(row)) queued = true;
  if (queued && !e.queued) (void)j.Queued(id);
  bool delivered = e.delivered;
  // An accepted gate-out is not sent a second time. An entry that was delivered but not closed
  // goes straight to the removal of its row.
  if (!delivered) {
    api::GateOutResult r = c.apiClient->GateOut(gateId, trx, rec.Raw, cardType, rec.CardNumber, Field(what, "plate"), "");
    if (!r.err) {
      delivered = true;
      (void)j.Delivered(id, r.transactionId);
      log.Infof("payment journal: gate-out of charge %d accepted (transaction %s)", id, r.transactionId);
    } else {
      log.Errorf("payment journal: gate-out of charge %d refused: %s", id, r.err.text());
    }
  }
  if (delivered && queued) {
    Error err = c.logCSVService->RemoveData(row);
    // A row that is already gone counts as removed. This happens when the lane stopped between
    // RemoveData and the Closed mark; treated as an error, the entry would stay unclosed on each
    // retry.
    if (!err || err.text() == kErrNoRecords) {
      (void)j.Closed(id);
    } else {
      log.Error("LogCSVService remove data error: ", err.text());
    }
  } else if (delivered || queued) {
    (void)j.Closed(id);  // refused: the row stays for later delivery
  }
  if (c.service2) (void)c.service2->SetGetCsvState("idle");
}

// The exit of a vehicle whose card was charged before the lane restarted: the rate is
// not asked again and the card is not charged again.
void CompleteRecoveredExit(Lane& c, const payment::JournalEntry& e, uint64_t cycle) {
  // The entry must have its record, which HoldUnreleasedExits ensures by skipping those without
  // one. No gate-out is sent from here: that belongs to FinishCharge, and this path fills the
  // transaction and lets the vehicle out.
  const CycleTask task(c, cycle);
  CycleScope scope(task);
  const payment::ChargeFor& what = e.intent.what;
  const paymentreader::Transaction& rec = *e.record;
  c.log.Infof("card %s was charged Rp %d before the restart (journal entry %d): the exit completes without a second "
              "charge",
              rec.CardNumber, rec.DeductAmount, e.intent.id);
  // e is a copy from when the exit was held, and the gate-out may have been accepted since. The
  // journal is asked again for the cloud's ID, with the copy as fallback and the charge's own
  // "trx" after that.
  const std::string trx = c.journal ? c.journal->Entry(e.intent.id).value_or(e).deliveredTrx : e.deliveredTrx;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    // Tested with the lock held, so an ended cycle does not write its charge into the transaction
    // of the vehicle that follows.
    if (!task.IsLive()) return;
    config::Transaction& t = c.transaction;
    t.TicketId = Field(what, "ticket");
    t.TransactionId = trx.empty() ? Field(what, "trx") : trx;
    t.InDate = Field(what, "in_date");
    t.OutDate = Field(what, "out_date");
    t.Price = std::atoll(Field(what, "price").c_str());
    t.Fine = std::atoll(Field(what, "fine").c_str());
    t.CardNumber = rec.CardNumber;
    t.CardType = paymentreader::CardTypeText(rec.CardType);
    t.CardBalance = rec.RemainBalance;
    t.PaymentMethod = "Prepaid Card";
  }
  if (!task.SetState(config::Guard::CheckParkingRate, State::Done, "parking-rate guard")) return;
  if (task.Claim(config::Guard::GateOut, "gate-out claim") != config::Claim::Claimed) return;
  transactionSuccess(c);
  CountVehicle(VehicleOutcome::kExitedCard);
  task.SetState(config::Guard::GateOut, State::Done, "gate-out guard");
}

}  // namespace

// The facts a journal entry needs to finish its charge without the lane's memory. Field reads
// these same keys back in FinishCharge, CompleteRecoveredExit and ReportOpenCharges; a key renamed
// here alone would read as empty there, and a price as 0.
payment::ChargeFor ChargeForNow(Lane& c) {
  std::lock_guard<config::Transaction> lk(c.tempTransaction);
  const config::Transaction& t = c.tempTransaction;
  return {{"gate", c.gate().GateID}, {"trx", t.TransactionId},           {"ticket", t.TicketId},
          {"plate", t.LicensePlate}, {"in_date", t.InDate},              {"out_date", t.OutDate},
          {"price", std::to_string(t.Price)}, {"fine", std::to_string(t.Fine)}};
}

// Works on a copy that is given the record and the charged state, since FinishCharge does nothing
// without a record. The report and the hold come last because both read the journal again and
// should see the steps just marked.
void OnRecoveredCharge(Lane& c, const payment::JournalEntry& e, const paymentreader::Transaction& record) {
  payment::JournalEntry charged = e;
  charged.state = payment::JournalEntry::State::kCharged;
  charged.record = record;
  CountCardCharge(record.DeductAmount);
  FinishCharge(c, charged);
  ReportOpenCharges(c);
  HoldUnreleasedExits(c);
}

// Decides who may use a charge that has not yet let a vehicle out. If the same visit still stands
// at loop 1, the entry is kept under its card number for stiOut; otherwise it is released in the
// journal, so a later visit with that card pays again. emplace keeps the first entry of a card, so
// repeated calls neither replace it nor log it twice.
void HoldUnreleasedExits(Lane& c) {
  if (!c.journal) return;
  std::lock_guard<std::mutex> lk(c.recoveredExits.mu);
  const bool present = c.recoveredExits.sameVisit && c.loop1Occupied();
  for (const auto& e : c.journal->UnreleasedEntries()) {
    if (!e.record) continue;
    if (present) {
      if (c.recoveredExits.byCard.emplace(e.record->CardNumber, e).second) {
        c.log.Infof("payment journal: charge %d of card %s belongs to the vehicle at loop 1: its exit needs no "
                    "second charge",
                    e.intent.id, e.record->CardNumber);
      }
    } else if (Error err = c.journal->Released(e.intent.id)) {
      c.log.Error(err.text());
    }
  }
}

// The charges are finished first so that the counts and the file reflect what is left over.
void FinishUnfinishedCharges(Lane& c) {
  if (!c.journal) return;
  for (const auto& e : c.journal->UnfinishedEntries()) FinishCharge(c, e);
  ReportOpenCharges(c);
}

// Builds the whole file text from the journal and replaces the file when the text differs. With no
// open charge and no readable file nothing is written; with a file left from earlier, it shrinks
// to the header alone.
void ReportOpenCharges(Lane& c) {
  if (!c.journal) return;
  const auto open = c.journal->OpenEntries();
  SetUnresolvedCharges(open.size());
  SetPendingPaymentRecords(c.journal->UnfinishedEntries().size());
  std::string text = kUnresolvedChargesHeader;
  for (const auto& e : open) {
    const payment::ChargeFor& w = e.intent.what;
    text += CsvRow({std::to_string(e.intent.id), FormatLocal(e.intent.sentAt, "%Y-%m-%d %H:%M:%S"),
                    Field(w, "gate"), Field(w, "trx"), Field(w, "ticket"), Field(w, "plate"),
                    paymentreader::CardTypeText(e.intent.cardType), e.intent.card,
                    std::to_string(e.intent.balance), std::to_string(e.intent.amount)});
  }
  auto now = ReadWholeFile(c.unresolvedChargesFile);
  if (open.empty() && !now.ok()) return;
  if (now.ok() && *now == text) return;
  if (Error err = ReplaceFile(c.unresolvedChargesFile, text, 0644)) c.log.Error("unresolved charges: " + err.text());
}

// Clearing sameVisit matters as much as clearing the map: a HoldUnreleasedExits that runs later
// then releases its entries and does not hold them for a vehicle that has left.
void ForgetRecoveredExits(Lane& c) {
  {
    std::lock_guard<std::mutex> lk(c.recoveredExits.mu);
    c.recoveredExits.sameVisit = false;
    c.recoveredExits.byCard.clear();
  }
  // The vehicle has gone: its charge no longer lets anyone out after a restart.
  if (!c.journal) return;
  for (const auto& e : c.journal->UnreleasedEntries()) {
    if (Error err = c.journal->Released(e.intent.id)) c.log.Error(err.text());
  }
}

// card is null when a ticket is priced, and the reader is then left in its present state on a
// refusal. Expects the caller to have claimed the parking-rate check, as stiOut does; each outcome
// for a live cycle settles that guard as Ready or Done.
void PriceExit(Lane& c, const std::string& ticketId, const CardRead* card) {
  auto& log = c.log;
  std::string lprData, plate;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    lprData = c.transaction.LprData;
    plate = c.transaction.LicensePlate;
  }
  const api::Gate gate = c.gate();
  const CycleTask task = CycleTask::Current(c);
  api::ParkingRateResult r;
  {
    // The inner block limits the watcher to the wait for the cloud's answer.
    ResponseWatcher watch(c);
    if (c.ui && task.Live("parking-rate wait screen")) {
      c.ui->Wait(logger::Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", plate, ticketId), "");
    }
    r = c.apiClient->CheckParkingRates(gate.GateID, ticketId, card ? card->balance : 0, plate, lprData);
  }
  if (!card) log.Info("QR sent");
  log.Info("transaction id from check parking rate: " + r.trxId);
  // The answer of an ended cycle (the vehicle left meanwhile) changes nothing.
  if (!task.Live("parking-rate answer")) return;
  // Runs before r.err is looked at, so a refusal that carries a transaction ID stores it too. The
  // cycle is tested again under the lock because the vehicle can leave after the check above.
  if (!r.trxId.empty()) {
    std::lock_guard<config::Transaction> lk(c.transaction);
    if (task.IsLive()) {
      if (card) c.transaction.TicketId = ticketId;
      c.transaction.TransactionId = r.trxId;
    }
  }

  CardReaderPort* sti = Session(c);
  // False from the identification opens the check again: the reader goes back to "readcard" and
  // the guard to Ready, so the next tap can be priced. True lets the refusal run on, so its data
  // is stored like a normal answer before checkParkingRateErrorHandler acts on it.
  if (r.err && !checkParkingRateErrorIdentification(c, r.err, r.lp, ticketId)) {
    log.Error("check parking rate failed");
    if (!task.Live("parking-rate refusal")) return;
    if (card && sti) {
      sti->SetChecked(false);
      sti->SetState("readcard");
    }
    if (!task.SetParkingRateChecked(false, "parking rate checked status")) return;
    task.SetState(config::Guard::CheckParkingRate, State::Ready, "parking-rate guard");
    return;
  }
  if (!task.SetState(config::Guard::CheckParkingRate, State::Done, "parking-rate guard")) return;

  const std::string inDate = api::RateTimeText(r.ti);
  const std::string outDate = api::RateTimeText(r.to);
  config::TransactionData shown;
  bool live = false;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    live = task.IsLive();
    config::Transaction& t = c.transaction;
    if (live) {
      if (card) {
        t.CardNumber = card->number;
        t.CardType = card->type;
        t.CardBalance = card->balance;
      } else if (r.lp != t.LicensePlate) {
        t.LicensePlate = r.lp;
      }
      t.TicketId = ticketId;
      t.InDate = inDate;
      t.OutDate = outDate;
      t.Price = r.pr;
      t.Fine = r.fine;
      t.TransactionId = r.trxId;
      t.QRIS = r.qris;
      t.LicensePlateImage = r.lpImage;
      t.VehicleImage = r.vehicleImage;
      t.FaceImage = r.faceImage;
      t.EWalletBalance = r.eWalletBalance;
      t.MemberName = r.nameMember;
      t.EWalletType = r.eWalletType;
      shown = t.Data();
    }
  }
  // Handled after the lock is released; nothing of the answer has been stored by this block.
  if (!live) {
    task.Dropped("parking-rate answer");
    return;
  }
  if (r.err) {
    log.Error("Check parking rate failed");
    checkParkingRateErrorHandler(c, r.err);
    return;
  }
  // The sum decides: price 0 with a fine of 2000 still goes to the payment screen, and just 0 and
  // 0 is free.
  if (r.pr + r.fine == 0) {
    isFreeParking(c, 0);
    return;
  }
  // Changes the local copy alone; for a card, c.transaction keeps the plate it had.
  shown.LicensePlate = r.lp;  // the screen shows the plate of the rate answer
  ShowPayment(c, kTapOrScanQris, ReadPaymentTexts(shown), r.qris);
  // Showing the screen takes time, so the cycle is checked once more. A vehicle gone by now gets
  // no QRIS poller, and the reader is not told to deduct.
  if (!task.Live("QRIS payment poller")) return;
  StartXenditChecker(c, r.trxId);
  if (sti) sti->SetState("deduct");
}

// Needs a detected plate and the parking-rate claim. Both refusals reset the reader's checked
// mark, so that the card can be presented again.
void stiOut(Lane& c, const std::string& cardType, const std::string& cardNumber, uint32_t balance) {
  const bool lprDetected = c.transaction.GetIsLprDetected();
  CardReaderPort* sti = Session(c);
  if (!lprDetected) {
    c.log.Error("pre-paid card detected, but LPR not detected");
    if (sti) sti->SetChecked(false);
    return;
  }
  uint64_t cycle = 0;
  // Of two competing taps or tickets one gets the claim. It also yields the cycle number, to which
  // the work below is bound.
  if (!c.flag.ClaimParkingRateCheck(&cycle)) {
    c.log.Error("pre-paid card detected, but has already checked parking rate");
    if (sti) sti->SetChecked(false);
    return;
  }
  std::optional<payment::JournalEntry> recovered;
  {
    std::lock_guard<std::mutex> lk(c.recoveredExits.mu);
    auto it = c.recoveredExits.byCard.find(cardNumber);
    if (it != c.recoveredExits.byCard.end()) {
      recovered = it->second;
      // Taken out on use, so one recovered charge lets one vehicle out. The copy is made first,
      // because erase ends the life of the map's entry.
      c.recoveredExits.byCard.erase(it);
    }
  }
  if (recovered) return CompleteRecoveredExit(c, *recovered, cycle);
  CycleScope scope(CycleTask(c, cycle));
  const CardRead card{cardType, cardNumber, balance};
  // The card number stands in for the ticket ID at an exit by card.
  PriceExit(c, cardNumber, &card);
}

void stiDeductHandler(Lane& c, const std::string& cardType, const std::string& cardNumber, uint32_t cardBal,
                      const std::string& settlement, const Error& err) {
  // The charge belongs to the vehicle cycle in which the reader reported it.
  CycleScope scope(CycleTask::Current(c));
  PaymentTexts p;
  std::string tempQris, trxQris;
  {
    // The two transactions are locked one after the other, never together, so no lock order arises
    // here. The failure screens use the QRIS of tempTransaction; the other one is just logged.
    std::lock_guard<config::Transaction> lk(c.tempTransaction);
    p = ReadPaymentTexts(c.tempTransaction);
    tempQris = c.tempTransaction.QRIS;
  }
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    trxQris = c.transaction.QRIS;
  }
  c.log.Infof("temp QRIS: %s", tempQris);
  c.log.Infof("transaction QRIS: %s", trxQris);
  if (err) {
    DeductFailed(c, err, cardBal, p, tempQris);
    return;
  }
  DeductSucceeded(c, cardType, cardNumber, cardBal, settlement);
}

void stiIn(Lane& c, const std::string& cardType, const std::string& cardNumber, uint32_t balance) {
  c.log.Infof("detected card type: %s | number: %s | balance: Rp %d \n", cardType, cardNumber, balance);
  std::string lprData, trxId, plate;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    lprData = c.transaction.LprData;
    trxId = c.transaction.TransactionId;
    plate = c.transaction.LicensePlate;
  }
  // Checked before the claim, so a late tap does not take the gate-in guard of an entry that
  // already has its transaction.
  if (c.flag.GetTransactionStatus()) {
    c.log.Error("detected card number, but transaction already created");
    return;
  }
  uint64_t cycle = 0;
  if (!c.flag.ClaimNow(config::Guard::GateIn, &cycle)) {
    c.log.Info("gate in process is taken by another process");
    return;
  }
  const CycleTask task(c, cycle);
  CycleScope scope(task);
  if (c.ui && task.Live("gate-in wait screen")) c.ui->Wait("Proses transaksi", "");
  const api::Gate gate = c.gate();
  // The cloud call runs first, as an argument, and its result goes to CompleteGateIn, which
  // settles the guard claimed above. trxId was read before the call and stays the ID to cancel by,
  // even if the transaction changes meanwhile.
  CompleteGateIn(c, c.apiClient->GateIn(gate.GateID, "paymentcard", cardNumber, gate.VehicleType, lprData, trxId,
                                        plate),
                 trxId);
}

// Takes no lock, so the caller must hold the transaction's lock when t is shared, as StoreGateIn
// does. The transaction ID is left untouched, which is why StoreGateIn sets it separately.
void ApplyGateIn(config::TransactionData& t, const api::GateInResult& r) {
  t.TicketId = r.ticketId;
  t.LicensePlateImage = r.lpImage;
  t.VehicleImage = r.vhImage;
  t.FaceImage = r.fcImage;
  t.LicensePlate = r.plateNumber;
  t.MemberName = r.nameMember;
  t.InDate = r.inDate;
}

// Returns whether the result was stored. An entry accepted for a vehicle that has left would stay
// open at the cloud, so it is cancelled there; this happens after the lock is released, so the
// call does not hold up other users of the transaction.
bool StoreGateIn(Lane& c, const CycleTask& task, const api::GateInResult& r, const std::string& trxId,
                 bool storeTrxId) {
  bool live = false;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    live = task.IsLive();
    if (live) {
      if (storeTrxId) c.transaction.TransactionId = trxId;
      ApplyGateIn(c.transaction, r);
    }
  }
  if (!live) {
    task.Dropped("gate-in result");
    c.log.Info("entry " + trxId + " accepted after its vehicle left: cancelled at the cloud");
    if (Error err = c.apiClient->CancelGateIn(trxId, c.gate().GateID)) c.log.Error("cancel gate in: " + err.text());
  }
  return live;
}

// Ends a gate-in whose guard the caller has claimed. A refusal sets the guard back to Ready after
// its screen, so another attempt can claim it; success marks it Done after the gateInSettle pause.
// When the vehicle has left, StoreGateIn returns false and the guard is not touched.
void CompleteGateIn(Lane& c, const api::GateInResult& r, const std::string& trxId, VehicleOutcome entered) {
  const CycleTask task = CycleTask::Current(c);
  if (r.err) {
    gateInErrorHandler(c, r.err);
    task.SetState(config::Guard::GateIn, State::Ready, "gate-in guard");
    return;
  }
  if (!StoreGateIn(c, task, r, trxId, false)) return;
  transactionSuccess(c);
  CountVehicle(entered);
  std::this_thread::sleep_for(c.flowTiming.gateInSettle);
  task.SetState(config::Guard::GateIn, State::Done, "gate-in guard");
}

}  // namespace zivarar::control
