/*
 * Runs a payment session that polls a card reader, first reading a card's balance and then, once
 * told to, charging it. Run repeats Pass, which picks the work by the state string; setters called
 * from other threads change that state and install callbacks. One mutex guards the session's
 * fields and its use of the reader. Card, deduct and alert callbacks run without the lock and may
 * call the setters, whereas the polled conditions and the amount function run under it and must
 * not. A deduct with unknown outcome is remembered and settled against the reader's last record
 * before another charge.
 */
#include "devices/sti.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/global.h"
#include "base/logger.h"
#include "devices/card_reader.h"

namespace zivarar::payment {

namespace {

using paymentreader::Transaction;

// Also reaches the deduct callback as the error text, so it is more than a log message.
const char* const kStaleRecord = "deduct failed : data is from get last transaction (last succeeded transaction)";

std::shared_ptr<logger::LoggerSync> FileLogger(const char* name, const std::string& folder) {
  auto log = std::make_shared<logger::LoggerSync>(name, false);
  log->SetWriteFilesEnable(folder, config::GlobalGateID);
  log->SetDefaultStyle();
  return log;
}

// A message for the lane's display, queued while the lock is held and shown after its release.
struct Alert {
  std::string message, code, icon;
};

// The reader exists only once Open has got past creating it, and most methods use it without a
// null check. STI::Initialize therefore hands out a session only after Open succeeded.
class Session final : public STI {
 public:
  Session(std::shared_ptr<logger::LoggerSync> log, Options opts) : log_(std::move(log)), opts_(opts) {}

  Error Open(const std::string& key, const std::string& port, std::function<void(const Error&)> errorCb,
             std::function<bool()> lprDetectorCb, AlertFn ui) {
    auto stiLog = FileLogger("STI", config::GlobalSTILogPath);
    auto reader = paymentreader::Reader::NewReader(port, errorCb, stiLog,
                                                   paymentreader::ReaderOptions{opts_.readTimeout, std::chrono::seconds(1), opts_.silence});
    // Stored before the result is checked, because both failure branches below report through ui_.
    ui_ = std::move(ui);
    isLprDetected_ = std::move(lprDetectorCb);
    if (!reader.ok()) {
      if (ui_) ui_("EMoney scanner tidak terhubung", "717", opts_.readerOutIcon);
      if (errorCb) errorCb(reader.error());
      log_->Error(reader.error().text());
      return reader.error();
    }
    reader_ = std::move(*reader);
    reader_->SetWaitTimeout(1);
    if (Error err = reader_->Initialize(key)) {
      if (ui_) ui_("EMoney scanner tidak terhubung", "717", "");
      log_->Error(err.text());
      return err;
    }
    log_->Info("Reader initialized");
    checked_ = false;
    paid_ = false;
    log_->Infof("MID: %s, TID: %s\n", reader_->GetMID(), reader_->GetTID());
    return {};
  }

  // Starts from reading cards whatever state was set before; paid_ and an unsettled pending_ are
  // kept.
  void Run(std::stop_token st) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      checked_ = false;
      state_ = "readcard";
    }
    while (!st.stop_requested()) {
      // A caller waiting for the lock goes first: a pass that runs longer than the period
      // is followed by the next at once, and a plain mutex would let this loop take it
      // again before the woken caller, pass after pass.
      while (waiting_.load() > 0 && !st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto start = std::chrono::steady_clock::now();
      // A pass that read the card and moved the session on to charging it is followed
      // by the charging pass at once.
      if (Pass()) continue;
      // The period counts from the start of the pass: with 500 ms, a pass of 120 ms is followed by
      // a sleep of 380 ms, and one of 600 ms by none.
      auto left = start + opts_.period - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero()) SleepFor(st, left);
    }
  }

  // The text is stored unchecked. Pass acts on "readcard" and "deduct" only, so any other value
  // leaves the session idle.
  void SetState(const std::string& st) override {
    auto lk = OutsideLock();
    state_ = st;
    // Back to reading cards: the vehicle whose deduct was left unknown is done with.
    if (st == "readcard") pending_.reset();
    log_->Info("State set to " + st);
  }
  // While true, ReadcardPass reads no card. It is set there after a successful read and cleared by
  // Accept, by Run at its start, or here.
  void SetChecked(bool c) override {
    auto lk = OutsideLock();
    checked_ = c;
    log_->Infof("Set checked: %v", c);
  }
  // DeductPass charges only while this is false. Accept sets it to true, and this setter is what
  // clears it for the next fee.
  void SetParkingPaid(bool c) override {
    auto lk = OutsideLock();
    paid_ = c;
  }
  bool GetParkingPaid() override {
    auto lk = OutsideLock();
    return paid_;
  }
  std::string GetMID() override {
    auto lk = OutsideLock();
    mid_ = reader_->GetMID();
    return mid_;
  }
  std::string GetTID() override {
    auto lk = OutsideLock();
    tid_ = reader_->GetTID();
    return tid_;
  }
  void SetTempTransaction(AmountFn amount) override {
    auto lk = OutsideLock();
    getTempAmount_ = std::move(amount);
  }
  // Holding the session lock keeps the polling loop from using the reader at the same time.
  void CancelDeductCorrection() override {
    auto lk = OutsideLock();
    if (reader_->CancelDeductCorrection()) {
      log_->Info("cancel deduct correction failed");
    } else {
      log_->Info("cancel deduct correction success");
    }
  }
  void OnSetSaveFile(SaveFileFn fn) override {
    auto lk = OutsideLock();
    saveFile_ = std::move(fn);
  }
  void SetLoopReader(std::function<bool()> loop1) override {
    auto lk = OutsideLock();
    loop1_ = std::move(loop1);
  }
  void SetReadcardCallback(ReadcardFn fn) override {
    auto lk = OutsideLock();
    readcardCb_ = std::move(fn);
  }
  void SetDeductCallback(DeductFn fn) override {
    auto lk = OutsideLock();
    deductCb_ = std::move(fn);
  }
  void SetReadTransactionStatus(std::function<bool()> fn) override {
    auto lk = OutsideLock();
    transactionStatus_ = std::move(fn);
  }

 private:
  // The session lock for callers outside the polling loop; the loop lets them in before
  // its next pass.
  std::unique_lock<std::mutex> OutsideLock() {
    // Raised before blocking so that the loop sees the waiter, and lowered once the lock is held,
    // when the mutex itself keeps the loop out.
    waiting_.fetch_add(1);
    std::unique_lock<std::mutex> lk(mu_);
    waiting_.fetch_sub(1);
    return lk;
  }

  // A deduct that went out without telling what it did: the card may be charged.
  struct Pending {
    // Card, amount and time are what FallbackMismatch later compares with the reader's last
    // record, even if another card is presented by then.
    std::string card;
    uint32_t amount = 0;
    TimePoint sentAt;
  };

  // One pass; true when it read a card and the lane has since put the session in state
  // "deduct" with the fee unpaid, so that the next pass charges it.
  bool Pass() {
    // Handed by reference to the two passes below, which release it before calling out.
    // ReadcardPass returns true only after unlocking; locking mu_ again below would otherwise
    // deadlock.
    std::unique_lock<std::mutex> lk(mu_);
    // A missing loop1_ counts as false. This function and transactionStatus_ run under the lock,
    // so neither may call a session method that takes it.
    if (!loop1_ || !loop1_()) return false;
    if (transactionStatus_ && transactionStatus_()) return false;
    if (state_ == "deduct") {
      DeductPass(lk);
    } else if (state_ == "readcard") {
      if (ReadcardPass(lk)) {
        std::lock_guard<std::mutex> again(mu_);
        return state_ == "deduct" && !paid_;
      }
    }
    return false;
  }

  // True when a card was read and handed to the read-card callback.
  bool ReadcardPass(std::unique_lock<std::mutex>& lk) {
    if (!isLprDetected_ || !isLprDetected_()) return false;
    log_->Infof("payment: %s | checked: %v", state_, checked_);
    if (checked_) return false;
    auto card = reader_->CheckBalance();
    if (!card.ok()) {
      log_->Error(card.error().text());
      AlertFn ui = ui_;
      lk.unlock();
      // Only a read timeout, recognized by its text, brings up the message; other errors are just
      // logged.
      if (card.error().text() == "read timeout" && ui) {
        ui("silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", "911", opts_.payByQrisIcon);
      }
      return false;
    }
    // Set before the callback runs, so that a SetChecked(false) made in it is not overwritten and
    // the same card is not reported on each pass.
    checked_ = true;
    std::string type = paymentreader::CardTypeText(card->Type);
    log_->Infof("Detected type: %s | number: %s | balance: Rp %d \n", type, card->Number, card->Balance);
    // Copied under the lock, so a setter may replace the field while the copy is running.
    ReadcardFn cb = readcardCb_;
    lk.unlock();
    if (!cb) return false;
    cb(type, card->Number, card->Balance);
    return true;
  }

  // Charges the fee once. An already paid fee, a missing amount function or an amount error ends
  // the pass without telling the callback. After a failure the state stays "deduct", so the next
  // pass tries again unless the callback or another caller changes it.
  void DeductPass(std::unique_lock<std::mutex>& lk) {
    log_->Infof("payment: %s | paid: %v", state_, paid_);
    if (paid_) return;
    if (!getTempAmount_) {
      log_->Error("no amount to charge");
      return;
    }
    auto amount = getTempAmount_();
    if (!amount.ok()) {
      log_->Error(amount.error().text());
      return;
    }
    tempAmount_ = *amount;
    DeductFn cb = deductCb_;
    // Unlocks first because the callback may call the setters. Call it only with lk held, and
    // return straight afterwards: unlocking twice throws.
    auto fail = [&](const Error& err) {
      lk.unlock();
      if (cb) cb("", "", 0, "", err);
    };

    auto card = reader_->CheckBalance();
    if (!card.ok()) {
      log_->Error(card.error().text());
      lk.unlock();
      // A read timeout reaches the callback twice, first as itself and then as "no-card"; other
      // errors arrive only as "no-card".
      if (cb && card.error().text() == "read timeout") cb("", "", 0, "", card.error());
      if (cb) cb("", "", 0, "", Error("no-card"));
      return;
    }

    if (pending_) {
      // Before charging again, ask the reader whether the unanswered deduct happened.
      auto last = reader_->GetLastTransaction();
      if (!last.ok()) {
        log_->Errorf("earlier deduct still unknown, not charging again: %v", last.error());
        // pending_ stays set, so the next pass asks the reader again instead of charging. The
        // callback sees "read timeout" whatever the reader's error was.
        return fail(Error("read timeout"));
      }
      std::string why = FallbackMismatch(*last, pending_->card, pending_->amount, pending_->sentAt);
      // A record equal to the last accepted one already paid for something, so it cannot also
      // prove this deduct.
      if (why.empty() && *last != tempDeduct_) {
        log_->Info("the earlier deduct went through: taking its record");
        pending_.reset();
        return Accept(lk, *last, cb);
      }
      log_->Infof("the earlier deduct did not go through (%s)", why.empty() ? "record already taken" : why);
      // Settled as not charged, so the same pass goes on to charge the card just read.
      pending_.reset();
    }

    std::string type = paymentreader::CardTypeText(card->Type);
    // A balance equal to the fee is enough: 5000 pays 5000, 4999 does not.
    if (card->Balance < tempAmount_) {
      log_->Errorf("balance insufficient, card bal is Rp %d but the fee is %d", card->Balance, tempAmount_);
      lk.unlock();
      if (cb) cb(type, card->Number, card->Balance, "", Error("011004"));
      return;
    }

    if (ui_) {
      AlertFn ui = ui_;
      std::string msg = logger::Sprintf(
          "Proses Pemotongan Saldo\nMohon tahan kartu hingga proses selesai\n\nBank: %s\nNomor:%s\n", type,
          card->Number);
      // The lock is still held here. A separate task keeps a slow display from delaying the
      // deduct, and lets ui call session methods without deadlock.
      Spawn([ui, msg] { ui(msg, "", ""); });
    }
    // Taken before the command goes out, so a record made by this deduct should not be older than
    // it.
    TimePoint sentAt = Clock::now();
    paymentreader::DeductResult res = reader_->Deduct(tempAmount_, sentAt);
    if (res.err) {
      // Only an unknown outcome is remembered; after any other failure the next pass may charge
      // without asking first.
      if (res.outcomeUnknown) pending_ = Pending{card->Number, tempAmount_, sentAt};
      log_->Errorf("deduct failed : %v", res.err);
      return fail(res.err);
    }
    std::string why;
    // Every field is compared, so a repeated answer is refused even when it did not come from the
    // fallback. A fallback record must also match this card, amount and time, because it may
    // describe an earlier deduct.
    if (res.tx == tempDeduct_) {
      why = "the record equals the last accepted deduction";
    } else if (res.fromFallback) {
      why = FallbackMismatch(res.tx, card->Number, tempAmount_, sentAt);
    }
    if (!why.empty()) {
      log_->Errorf("%s: %s", kStaleRecord, why);
      return fail(Error(kStaleRecord));
    }
    Accept(lk, res.tx, cb);
  }

  // Takes rec as this vehicle's payment and reports it.
  void Accept(std::unique_lock<std::mutex>& lk, const Transaction& rec, const DeductFn& cb) {
    // Remembered so that the same record cannot be accepted again. Mismatched MID, TID or amount
    // below only raise alerts; the payment is still taken as made.
    tempDeduct_ = rec;
    std::string type = paymentreader::CardTypeText(rec.CardType);
    log_->Info("deduct analysis:");
    log_->Info("datetime: " + FormatLocal(rec.DateTime, "%Y-%m-%d %H:%M:%S %z"));
    log_->Info("card type: " + type);
    log_->Info("card number: " + rec.CardNumber);
    log_->Infof("deduct amount: %d", rec.DeductAmount);
    log_->Infof("card remain balance: %d", rec.RemainBalance);
    log_->Info("deduct settlement: " + rec.Raw);

    std::vector<Alert> alerts;
    std::string mid = reader_->GetMID(), tid = reader_->GetTID();
    if (rec.MID != mid) {
      log_->Info("[deduct data corrupt]: MID not match. reader MID: " + mid + " | trx MID: " + rec.MID);
      alerts.push_back({"MID berbeda,\npemotongan data tidak valid", "718", ""});
    }
    if (rec.TID != tid) {
      log_->Info("[deduct data corrupt]: TID not match. reader TID: " + tid + " | trx TID: " + rec.TID);
      alerts.push_back({"TID berbeda,\npemotongan data tidak valid", "719", ""});
    }
    if (rec.DeductAmount != tempAmount_) {
      log_->Infof("[deduct data corrupt]: deduct amount not match. input amount: %d | output amount: %d",
                  tempAmount_, rec.DeductAmount);
      alerts.push_back({"nominal berbeda,\npemotongan dana tidak valid", "614", ""});
    }
    // Changed before unlocking, so the callbacks find the session finished with this vehicle and
    // their own SetState or SetParkingPaid is not overwritten.
    state_ = "readcard";
    checked_ = false;
    paid_ = true;
    AlertFn ui = ui_;
    lk.unlock();
    if (ui) {
      // Alerts are shown before the deduct callback hears of the payment.
      for (const Alert& a : alerts) ui(a.message, a.code, a.icon);
    }
    if (cb) cb(type, rec.CardNumber, rec.RemainBalance, rec.Raw, Error());
  }

  std::mutex mu_;
  std::atomic<int> waiting_{0};  // callers blocked in OutsideLock
  std::unique_ptr<paymentreader::Reader> reader_;
  std::function<bool()> loop1_;
  std::string state_ = "readcard";
  ReadcardFn readcardCb_;
  DeductFn deductCb_;
  bool checked_ = false;
  bool paid_ = false;
  std::function<bool()> transactionStatus_;
  std::string mid_, tid_;
  AlertFn ui_;
  std::function<bool()> isLprDetected_;
  SaveFileFn saveFile_;
  AmountFn getTempAmount_;
  uint32_t tempAmount_ = 0;
  // The last accepted record. It outlives state changes and restarts of Run, since a stale answer
  // can turn up later.
  Transaction tempDeduct_;
  // Set when a deduct ends with its outcome unknown; cleared once the last record settles it or
  // SetState("readcard") gives it up.
  std::optional<Pending> pending_;
  std::shared_ptr<logger::LoggerSync> log_;
  Options opts_;
};

}  // namespace

std::string FallbackMismatch(const Transaction& rec, const std::string& cardNumber, uint32_t amount,
                             TimePoint sentAt) {
  if (rec.CardNumber != cardNumber) return "card " + rec.CardNumber + ", not " + cardNumber;
  if (rec.DeductAmount != amount) return logger::Sprintf("amount %d, not %d", rec.DeductAmount, amount);
  // Record times hold whole seconds. A deduct sent at 12:00:05.7 and recorded as 12:00:05 would
  // look older than itself without rounding down; 12:00:04 is still refused.
  auto sentSecond = std::chrono::floor<std::chrono::seconds>(sentAt);
  if (rec.DateTime < sentSecond) {
    return "made " + FormatLocal(rec.DateTime, "%Y-%m-%d %H:%M:%S") + ", before this deduct at " +
           FormatLocal(sentAt, "%Y-%m-%d %H:%M:%S");
  }
  return "";
}

Result<std::unique_ptr<STI>> STI::Initialize(const std::string& key, const std::string& port,
                                             std::function<void(const Error&)> errorCb,
                                             std::function<bool()> lprDetectorCb, AlertFn ui) {
  return Initialize(key, port, std::move(errorCb), std::move(lprDetectorCb), std::move(ui), Options{});
}

Result<std::unique_ptr<STI>> STI::Initialize(const std::string& key, const std::string& port,
                                             std::function<void(const Error&)> errorCb,
                                             std::function<bool()> lprDetectorCb, AlertFn ui,
                                             const Options& opts) {
  auto s = std::make_unique<Session>(FileLogger("PAYMENT", config::GlobalLogPath), opts);
  // On failure the half-opened session is destroyed here and the caller gets only the error.
  if (Error err = s->Open(key, port, std::move(errorCb), std::move(lprDetectorCb), std::move(ui))) return err;
  return std::unique_ptr<STI>(std::move(s));
}

}  // namespace zivarar::payment
