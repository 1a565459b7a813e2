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

class Session final : public STI {
 public:
  Session(std::shared_ptr<logger::LoggerSync> log, Options opts) : log_(std::move(log)), opts_(opts) {
    // The last record accepted before a restart is still recognised as an old one.
    if (opts_.journal) tempDeduct_ = opts_.journal->LastAccepted();
  }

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
      RunIdleHook(start);
      auto left = start + opts_.period - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero()) SleepFor(st, left);
    }
  }

  void SetState(const std::string& st) override {
    auto lk = OutsideLock();
    state_ = st;
    // Back to reading cards: the vehicle whose deduct was left unknown is done with.
    if (st == "readcard") pending_.reset();
    log_->Info("State set to " + st);
  }
  void SetChecked(bool c) override {
    auto lk = OutsideLock();
    checked_ = c;
    log_->Infof("Set checked: %v", c);
  }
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
  void CancelDeductCorrection() override {
    auto lk = OutsideLock();
    if (reader_->CancelDeductCorrection()) {
      log_->Info("cancel deduct correction failed");
    } else {
      log_->Info("cancel deduct correction success");
    }
  }
  void RecoverCharges() override {
    PaymentJournal* journal = opts_.journal;
    if (!journal) return;
    auto open = journal->OpenEntries();
    if (open.empty()) return;
    std::unique_lock<std::mutex> lk(mu_);
    log_->Infof("payment journal: %d charge(s) without an outcome; asking the reader", open.size());
    std::optional<std::string> onReader;
    if (auto card = reader_->CheckBalance(); card.ok()) onReader = card->Number;
    Resolve(lk, open, onReader);
  }
  void SetChargeFor(std::function<ChargeFor()> fn) override {
    auto lk = OutsideLock();
    chargeFor_ = std::move(fn);
  }
  void SetRecoveredCallback(RecoveredFn fn) override {
    auto lk = OutsideLock();
    recoveredCb_ = std::move(fn);
  }
  void SetIdleHook(std::function<void()> fn) override {
    auto lk = OutsideLock();
    idleHook_ = std::move(fn);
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
    std::string card;
    uint32_t amount = 0;
    TimePoint sentAt;
    uint64_t journalId = 0;
  };

  // The idle hook, when no vehicle was served by the pass that began at start.
  void RunIdleHook(std::chrono::steady_clock::time_point start) {
    if (!idle_ || opts_.idlePeriod.count() <= 0 || start - lastIdleHook_ < opts_.idlePeriod) return;
    lastIdleHook_ = start;
    std::function<void()> hook;
    {
      auto lk = OutsideLock();
      hook = idleHook_;
    }
    if (hook) hook();
  }

  struct Resolved {
    bool charged = false;  // a charge was found and handed on; the lock is released
    bool open = false;     // an entry stays open
  };

  // Resolves the open journal entries from the card on the reader and the reader's last
  // transaction. A charge found is recorded and handed to the recovered callback with
  // the lock released.
  Resolved Resolve(std::unique_lock<std::mutex>& lk, const std::vector<JournalEntry>& entries,
                   const std::optional<std::string>& onReader) {
    PaymentJournal& journal = *opts_.journal;
    std::optional<Transaction> last;
    if (auto l = reader_->GetLastTransaction(); l.ok()) last = *l;
    Resolved out;
    std::vector<std::pair<JournalEntry, Transaction>> found;
    for (const JournalEntry& e : entries) {
      const ResolveDecision d =
          ResolveCharge(e.intent, onReader, last, journal.IsLatestIntent(e.intent.id), journal.LastAccepted());
      const std::string what = logger::Sprintf("charge %d of Rp %d to card %s", e.intent.id, e.intent.amount,
                                               e.intent.card);
      switch (d.what) {
        case Resolution::kCharged:
          log_->Infof("payment journal: %s was made: %s", what, d.why);
          if (Error err = journal.Charged(e.intent.id, *last)) log_->Error(err.text());
          tempDeduct_ = *last;
          found.emplace_back(*journal.Entry(e.intent.id), *last);
          break;
        case Resolution::kNotCharged:
          log_->Infof("payment journal: %s was not made: %s", what, d.why);
          if (Error err = journal.NotCharged(e.intent.id, d.why)) log_->Error(err.text());
          break;
        case Resolution::kStillOpen:
          out.open = true;
          if (!e.reported) {
            log_->Errorf("payment journal: %s is not resolved (%s): it stays open until the card is read at this "
                         "lane again, and the card is not charged again before",
                         what, d.why);
            (void)journal.Reported(e.intent.id);
          }
          break;
      }
    }
    if (found.empty()) return out;
    out.charged = true;
    RecoveredFn cb = recoveredCb_;
    lk.unlock();
    if (cb) {
      for (const auto& [entry, rec] : found) cb(entry, rec);
    }
    return out;
  }

  // The open entries of this card other than the deduct left unknown by this vehicle.
  std::vector<JournalEntry> OlderOpenEntries(const std::string& card) const {
    if (!opts_.journal) return {};
    auto entries = opts_.journal->OpenEntriesFor(card);
    if (pending_) std::erase_if(entries, [&](const JournalEntry& e) { return e.intent.id == pending_->journalId; });
    return entries;
  }

  // One pass; true when it read a card and the lane has since put the session in state
  // "deduct" with the fee unpaid, so that the next pass charges it.
  bool Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    idle_ = true;
    if (!loop1_ || !loop1_()) return false;
    if (transactionStatus_ && transactionStatus_()) return false;
    idle_ = false;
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
      if (card.error().text() == "read timeout" && ui) {
        ui("silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", "911", opts_.payByQrisIcon);
      }
      return false;
    }
    // A charge of this card left without an outcome is resolved first: when it was made
    // after all, the lane hears of it before the card is reported again.
    if (auto older = OlderOpenEntries(card->Number); !older.empty()) {
      if (Resolve(lk, older, card->Number).charged) return false;
    }
    checked_ = true;
    std::string type = paymentreader::CardTypeText(card->Type);
    log_->Infof("Detected type: %s | number: %s | balance: Rp %d \n", type, card->Number, card->Balance);
    ReadcardFn cb = readcardCb_;
    lk.unlock();
    if (!cb) return false;
    cb(type, card->Number, card->Balance);
    return true;
  }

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
    auto fail = [&](const Error& err) {
      lk.unlock();
      if (cb) cb("", "", 0, "", err);
    };

    auto card = reader_->CheckBalance();
    if (!card.ok()) {
      log_->Error(card.error().text());
      lk.unlock();
      if (cb && card.error().text() == "read timeout") cb("", "", 0, "", card.error());
      if (cb) cb("", "", 0, "", Error("no-card"));
      return;
    }

    // Never charged again before an earlier charge of this card is known.
    if (auto older = OlderOpenEntries(card->Number); !older.empty()) {
      const Resolved r = Resolve(lk, older, card->Number);
      if (r.charged) return;
      if (r.open) {
        log_->Error("card not charged: an earlier charge of it has no outcome yet");
        return fail(Error(kChargeUnresolved));
      }
    }

    if (pending_) {
      // Before charging again, ask the reader whether the unanswered deduct happened.
      auto last = reader_->GetLastTransaction();
      if (!last.ok()) {
        log_->Errorf("earlier deduct still unknown, not charging again: %v", last.error());
        return fail(Error("read timeout"));
      }
      std::string why = FallbackMismatch(*last, pending_->card, pending_->amount, pending_->sentAt);
      const uint64_t pendingId = pending_->journalId;
      if (why.empty() && *last != tempDeduct_) {
        log_->Info("the earlier deduct went through: taking its record");
        pending_.reset();
        return Accept(lk, *last, cb, pendingId);
      }
      log_->Infof("the earlier deduct did not go through (%s)", why.empty() ? "record already taken" : why);
      if (opts_.journal && pendingId != 0) {
        if (Error err = opts_.journal->NotCharged(pendingId, why.empty() ? "record already taken" : why)) {
          log_->Error(err.text());
        }
      }
      pending_.reset();
    }

    std::string type = paymentreader::CardTypeText(card->Type);
    if (card->Balance < tempAmount_) {
      log_->Errorf("balance insufficient, card bal is Rp %d but the fee is %d", card->Balance, tempAmount_);
      lk.unlock();
      if (cb) cb(type, card->Number, card->Balance, "", Error("011004"));
      return;
    }

    // What the charge is for is on disk before the reader is told to charge; a charge
    // that cannot be recorded is not taken.
    TimePoint sentAt = Clock::now();
    uint64_t journalId = 0;
    if (opts_.journal) {
      ChargeIntent intent{0, card->Number, card->Type, card->Balance, tempAmount_, sentAt,
                          chargeFor_ ? chargeFor_() : ChargeFor{}};
      auto id = opts_.journal->Intent(std::move(intent));
      if (!id.ok()) {
        log_->Errorf("card not charged: the charge cannot be recorded: %v", id.error());
        return fail(Error(kChargeNotRecorded));
      }
      journalId = *id;
    }

    if (ui_) {
      AlertFn ui = ui_;
      std::string msg = logger::Sprintf(
          "Proses Pemotongan Saldo\nMohon tahan kartu hingga proses selesai\n\nBank: %s\nNomor:%s\n", type,
          card->Number);
      Spawn([ui, msg] { ui(msg, "", ""); });
    }
    paymentreader::DeductResult res = reader_->Deduct(tempAmount_, sentAt);
    if (res.err) {
      if (res.outcomeUnknown) {
        pending_ = Pending{card->Number, tempAmount_, sentAt, journalId};
      } else {
        NoteNotCharged(journalId, res.err.text());
      }
      log_->Errorf("deduct failed : %v", res.err);
      return fail(res.err);
    }
    std::string why;
    if (res.tx == tempDeduct_) {
      why = "the record equals the last accepted deduction";
    } else if (res.fromFallback) {
      why = FallbackMismatch(res.tx, card->Number, tempAmount_, sentAt);
    }
    if (!why.empty()) {
      log_->Errorf("%s: %s", kStaleRecord, why);
      NoteNotCharged(journalId, why);
      return fail(Error(kStaleRecord));
    }
    Accept(lk, res.tx, cb, journalId);
  }

  void NoteNotCharged(uint64_t journalId, const std::string& why) {
    if (!opts_.journal || journalId == 0) return;
    if (Error err = opts_.journal->NotCharged(journalId, why)) log_->Error(err.text());
  }

  // Takes rec as this vehicle's payment and reports it.
  void Accept(std::unique_lock<std::mutex>& lk, const Transaction& rec, const DeductFn& cb, uint64_t journalId) {
    tempDeduct_ = rec;
    if (opts_.journal && journalId != 0) {
      // The intent is on disk: when this line is not, a restart asks the reader again.
      if (Error err = opts_.journal->Charged(journalId, rec)) log_->Error(err.text());
    }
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
    state_ = "readcard";
    checked_ = false;
    paid_ = true;
    AlertFn ui = ui_;
    lk.unlock();
    if (ui) {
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
  Transaction tempDeduct_;
  std::optional<Pending> pending_;
  std::function<ChargeFor()> chargeFor_;
  RecoveredFn recoveredCb_;
  std::function<void()> idleHook_;
  bool idle_ = true;  // the last pass found no vehicle to serve
  std::chrono::steady_clock::time_point lastIdleHook_{};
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
