// The payment journal: what each card charge is for, on disk before the reader is told
// to charge, and what became of it. It is what lets a lane that died in the middle of a
// charge (a crash, the OOM killer, the watchdog, a power cut) know at its next start
// whether the card was charged, so that a charge taken is never lost and a card is never
// charged twice for one exit.
//
// The file is a sequence of JSON lines, each appended and synced (fdatasync) before the
// step that relies on it:
//   intent      before the deduct command: card, type, balance read, amount, the time
//               sent with the command, and what the charge is for (the lane's fields)
//   charged     the reader's record of the deduction (its settlement text)
//   not_charged the reader said no (its status), or the record was an old one
//   settled     the settlement row is written
//   queued      the failed-transaction row is written (the gate-out is on disk)
//   delivered   the cloud accepted the gate-out (its row must go, not be sent again)
//   closed      nothing more to do for its gate-out (delivered and its row gone, or
//               left in the failed-transaction file for later delivery)
//   reported    an entry whose outcome is unknown was reported to the operator
//   released    the vehicle of the charge has gone: until then a restart lets that
//               vehicle out without charging it again
//   last, seq   the last record accepted and the ids given (kept across compactions)
// A line cut short by a power cut is no line. At open the file is rewritten with only
// what is still needed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "devices/reader_protocol.h"

namespace zivarar::payment {

// What a charge is for, as the lane gives it (transaction, ticket, plate, amounts, ...).
using ChargeFor = std::map<std::string, std::string>;

struct ChargeIntent {
  uint64_t id = 0;
  std::string card;      // 16 hex digits
  uint8_t cardType = 0;  // the reader's card kind byte
  uint32_t balance = 0;  // the balance read just before the charge
  uint32_t amount = 0;
  TimePoint sentAt{};    // the date and time the deduct command carries
  ChargeFor what;
};

struct JournalEntry {
  ChargeIntent intent;
  enum class State { kOpen, kCharged, kNotCharged } state = State::kOpen;
  std::optional<paymentreader::Transaction> record;  // when charged
  bool settled = false, queued = false, delivered = false, closed = false, reported = false, released = false;
  std::string deliveredTrx;  // the transaction id the cloud answered the gate-out with

  // Charged, and its settlement row or its gate-out (closed) not done yet.
  bool Unfinished() const { return state == State::kCharged && (!settled || !closed); }
  // Nothing more to do or to remember for the entry.
  bool Done() const { return state == State::kNotCharged || (state == State::kCharged && !Unfinished() && released); }
};

// How an open entry is resolved from what the reader tells.
enum class Resolution { kCharged, kNotCharged, kStillOpen };
struct ResolveDecision {
  Resolution what = Resolution::kStillOpen;
  std::string why;  // for the log
};

// The decision for an open entry, given the card now on the reader (nullopt: none), the
// reader's last transaction (nullopt: it could not be read), whether the entry is the
// last charge the lane asked of the reader, and the last record the lane accepted:
//  - a last transaction of the entry's card, amount and resulting balance, made at or
//    after the entry's command and not the record accepted before: charged;
//  - the entry's card on the reader, the entry the last charge asked, and a last
//    transaction that is another: not charged (the reader would show this one);
//  - anything else (the card gone, later charges since, no answer): still open.
ResolveDecision ResolveCharge(const ChargeIntent& entry, const std::optional<std::string>& cardOnReader,
                              const std::optional<paymentreader::Transaction>& last, bool latestIntent,
                              const paymentreader::Transaction& lastAccepted);

class PaymentJournal {
 public:
  // Opens (creates) the journal at path, reads what it holds and rewrites it with only
  // what is still needed. An empty path keeps the journal in memory (tests). A file that
  // cannot be opened or written is an error; the journal then refuses every intent
  // until it can write again.
  static std::unique_ptr<PaymentJournal> Open(const std::string& path, Error* err = nullptr);

  // Appends and syncs an intent; its id is returned. A failed write is an error: the
  // card must not be charged.
  Result<uint64_t> Intent(ChargeIntent intent);
  Error Charged(uint64_t id, const paymentreader::Transaction& record);
  Error NotCharged(uint64_t id, const std::string& why);
  Error Settled(uint64_t id);
  Error Queued(uint64_t id);
  Error Delivered(uint64_t id, const std::string& trxId);
  Error Closed(uint64_t id);
  Error Reported(uint64_t id);
  Error Released(uint64_t id);

  std::vector<JournalEntry> OpenEntries() const;
  std::vector<JournalEntry> OpenEntriesFor(const std::string& card) const;
  std::vector<JournalEntry> UnfinishedEntries() const;
  // Charged entries whose vehicle has not gone yet.
  std::vector<JournalEntry> UnreleasedEntries() const;
  std::optional<JournalEntry> Entry(uint64_t id) const;
  // The charged entry whose record carries this settlement text.
  std::optional<uint64_t> ChargedWith(const std::string& settlement) const;
  bool IsLatestIntent(uint64_t id) const;
  paymentreader::Transaction LastAccepted() const;

  const std::string& path() const { return path_; }

 private:
  explicit PaymentJournal(std::string path) : path_(std::move(path)) {}
  Error Load();
  Error Compact();
  Error AppendLocked(const std::string& line);
  Error Mark(uint64_t id, const char* op, const std::string& extraKey = "", const std::string& extra = "");
  void ApplyLocked(const std::string& line);

  const std::string path_;
  mutable std::mutex mu_;
  int fd_ = -1;
  uint64_t nextId_ = 1;
  uint64_t latestIntent_ = 0;
  std::map<uint64_t, JournalEntry> entries_;
  paymentreader::Transaction lastAccepted_;
};

}  // namespace zivarar::payment
