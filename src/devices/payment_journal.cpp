/*
 * Keeps a journal of card charges as JSON lines, so that a charge cut off by a restart can still
 * be resolved. A charge begins with an intent line that fixes its id, and later lines with that id
 * record what became of it. Opening replays the file and then rewrites it without the finished
 * entries. While running, a mark is appended and then applied by the same code that replays it, so
 * memory and a restart read it alike. One mutex guards entries, counters and the last accepted
 * record; ResolveCharge uses none of them and decides from its arguments alone.
 */
#include "devices/payment_journal.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "base/file_io.h"
#include "base/logger.h"
#include "base/files.h"
#include "devices/sti.h"

namespace zivarar::payment {

namespace {

using nlohmann::json;
using paymentreader::Transaction;

// The record of a "charged" line: the settlement text is the record after its status.
std::optional<Transaction> RecordOf(const std::string& settlement) {
  auto bytes = paymentreader::FromHex("000000" + settlement);
  if (!bytes.ok()) return std::nullopt;
  auto rec = paymentreader::ParseRecord(*bytes);
  if (!rec.ok()) return std::nullopt;
  return *rec;
}

// JSON escapes a line feed inside a string, so an entry is one physical line, which the replay in
// Load relies on.
std::string Line(const json& j) { return j.dump() + "\n"; }

json IntentJson(const ChargeIntent& in) {
  return json{{"id", in.id},
              {"op", "intent"},
              {"at", FormatLocal(in.sentAt, "%Y-%m-%d %H:%M:%S")},
              {"unix_ms", UnixMillis(in.sentAt)},
              {"card", in.card},
              {"type", in.cardType},
              {"balance", in.balance},
              {"amount", in.amount},
              {"for", in.what}};
}

}  // namespace

ResolveDecision ResolveCharge(const ChargeIntent& entry, const std::optional<std::string>& cardOnReader,
                              const std::optional<Transaction>& last, bool latestIntent,
                              const Transaction& lastAccepted) {
  // A last transaction equal to the one accepted before is already accounted for and cannot prove
  // this charge, so only a different one is compared.
  if (last && !(*last == lastAccepted)) {
    std::string why = FallbackMismatch(*last, entry.card, entry.amount, entry.sentAt);
    // An empty why means the record fits the card, amount and time; the balance must fit too. With
    // balance 10000 and amount 3000 the record must show 7000 left. Testing balance >= amount
    // first keeps the subtraction from going below zero.
    const bool remains = entry.balance >= entry.amount && last->RemainBalance == entry.balance - entry.amount;
    if (why.empty() && remains) return {Resolution::kCharged, "the reader's last transaction is this charge"};
    if (why.empty()) why = logger::Sprintf("balance left %d, not %d", last->RemainBalance, entry.balance - entry.amount);
    // A mismatch disproves the charge only while this is the latest intent. After a later one, the
    // reader's last transaction may have replaced this charge's, so the entry stays open. An empty
    // cardOnReader equals no card.
    if (cardOnReader == entry.card) {
      if (latestIntent) return {Resolution::kNotCharged, "the reader's last transaction is another (" + why + ")"};
      return {Resolution::kStillOpen, "the reader has charged again since (" + why + ")"};
    }
  } else if (cardOnReader == entry.card) {
    if (!last) return {Resolution::kStillOpen, "the reader's last transaction cannot be read"};
    if (latestIntent) return {Resolution::kNotCharged, "the reader's last transaction is the one accepted before"};
    return {Resolution::kStillOpen, "the reader has charged again since"};
  }
  return {Resolution::kStillOpen, "the card is not on the reader"};
}

std::unique_ptr<PaymentJournal> PaymentJournal::Open(const std::string& path, Error* err) {
  std::unique_ptr<PaymentJournal> j(new PaymentJournal(path));
  Error e;
  // An empty path skips the file and keeps the journal in memory. The object is returned even on
  // failure, with the reason in err.
  if (!path.empty()) {
    e = j->Load();
    // Rewriting right after the load also removes a cut-off last line; otherwise the next append
    // would run on from that fragment and neither could be parsed.
    if (!e) e = j->Compact();
  }
  if (err) *err = e;
  return j;
}

Error PaymentJournal::Load() {
  if (Error e = MakeDirs(DirOf(path_))) return e;
  auto text = ReadWholeFile(path_);
  if (!text.ok()) return {};  // a new journal
  std::lock_guard<std::mutex> lk(mu_);
  std::istringstream in(*text);
  std::string line;
  // A last line without its line feed was cut short: it never counted.
  while (std::getline(in, line)) {
    if (in.eof()) break;
    ApplyLocked(line);
  }
  return {};
}

void PaymentJournal::ApplyLocked(const std::string& line) {
  // Parsing without exceptions gives a damaged line a discarded value, which is no object and is
  // skipped, so the lines after it still load. The caller holds mu_.
  json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return;
  const std::string op = j.value("op", "");
  const uint64_t id = j.value("id", uint64_t{0});
  if (op == "last") {
    if (auto rec = RecordOf(j.value("record", ""))) lastAccepted_ = *rec;
    return;
  }
  if (op == "seq") {  // the ids of the entries a compaction dropped are not given again
    // max keeps the counters from going back. If ids 1 to 5 were all dropped, the line holds next
    // 6 and latest 5, and the next charge gets id 6.
    nextId_ = std::max(nextId_, j.value("next", uint64_t{1}));
    latestIntent_ = std::max(latestIntent_, j.value("latest", uint64_t{0}));
    return;
  }
  if (op == "intent") {
    JournalEntry e;
    e.intent.id = id;
    e.intent.card = j.value("card", "");
    e.intent.cardType = j.value("type", uint8_t{0});
    e.intent.balance = j.value("balance", uint32_t{0});
    e.intent.amount = j.value("amount", uint32_t{0});
    e.intent.sentAt = TimePoint(std::chrono::milliseconds(j.value("unix_ms", int64_t{0})));
    if (j.contains("for") && j["for"].is_object()) {
      for (const auto& [k, v] : j["for"].items()) {
        if (v.is_string()) e.intent.what[k] = v.get<std::string>();
      }
    }
    entries_[id] = std::move(e);
    nextId_ = std::max(nextId_, id + 1);
    latestIntent_ = std::max(latestIntent_, id);
    return;
  }
  auto it = entries_.find(id);
  // A mark needs its intent line before it; one for an unknown id is ignored.
  if (it == entries_.end()) return;
  JournalEntry& e = it->second;
  if (op == "charged") {
    e.state = JournalEntry::State::kCharged;
    // If the record text does not parse, the entry still counts as charged but has no record, and
    // lastAccepted_ keeps its earlier value.
    e.record = RecordOf(j.value("record", ""));
    if (e.record) lastAccepted_ = *e.record;
  } else if (op == "not_charged") {
    e.state = JournalEntry::State::kNotCharged;
  } else if (op == "settled") {
    e.settled = true;
  } else if (op == "queued") {
    e.queued = true;
  } else if (op == "delivered") {
    e.delivered = true;
    e.deliveredTrx = j.value("trx", "");
  } else if (op == "closed") {
    e.closed = true;
  } else if (op == "reported") {
    e.reported = true;
  } else if (op == "released") {
    e.released = true;
  }
}

// Rewrites the file with the entries still open or unfinished and the last accepted
// record; the rest is done with.
Error PaymentJournal::Compact() {
  std::lock_guard<std::mutex> lk(mu_);
  std::string text = Line(json{{"op", "seq"}, {"next", nextId_}, {"latest", latestIntent_}});
  // The charge that set this record may be among the entries dropped below, so the record gets a
  // line of its own.
  if (!lastAccepted_.Raw.empty()) text += Line(json{{"op", "last"}, {"record", lastAccepted_.Raw}});
  for (auto it = entries_.begin(); it != entries_.end();) {
    const JournalEntry& e = it->second;
    if (e.Done()) {
      // Finished entries leave memory too, so Entry and ChargedWith no longer find them.
      it = entries_.erase(it);
      continue;
    }
    text += Line(IntentJson(e.intent));
    if (e.record) text += Line(json{{"id", e.intent.id}, {"op", "charged"}, {"record", e.record->Raw}});
    if (e.settled) text += Line(json{{"id", e.intent.id}, {"op", "settled"}});
    if (e.queued) text += Line(json{{"id", e.intent.id}, {"op", "queued"}});
    if (e.delivered) text += Line(json{{"id", e.intent.id}, {"op", "delivered"}, {"trx", e.deliveredTrx}});
    if (e.closed) text += Line(json{{"id", e.intent.id}, {"op", "closed"}});
    if (e.reported) text += Line(json{{"id", e.intent.id}, {"op", "reported"}});
    if (e.released) text += Line(json{{"id", e.intent.id}, {"op", "released"}});
    ++it;
  }
  return ReplaceFile(path_, text, 0644);
}

Error PaymentJournal::AppendLocked(const std::string& line) {
  // Callers hold mu_, so lines reach the file in the order in which memory changes.
  if (path_.empty()) return {};
  if (Error e = AppendSynced(path_, "", line, 0644)) return Error("payment journal: " + e.text());
  return {};
}

Result<uint64_t> PaymentJournal::Intent(ChargeIntent intent) {
  std::lock_guard<std::mutex> lk(mu_);
  intent.id = nextId_;
  // The line is written before memory changes. With nextId_ at 8, a failed write leaves no entry
  // and 8 is used again; a successful one returns 8 and moves nextId_ to 9.
  if (Error e = AppendLocked(Line(IntentJson(intent)))) return e;
  ++nextId_;
  latestIntent_ = intent.id;
  JournalEntry entry;
  entry.intent = std::move(intent);
  const uint64_t id = entry.intent.id;
  entries_[id] = std::move(entry);
  return id;
}

Error PaymentJournal::Mark(uint64_t id, const char* op, const std::string& extraKey, const std::string& extra) {
  json j{{"id", id}, {"op", op}};
  if (!extraKey.empty()) j[extraKey] = extra;
  const std::string line = Line(j);
  std::lock_guard<std::mutex> lk(mu_);
  // An unknown id, or one dropped by compaction, writes nothing. An error from the append below is
  // different: the mark then holds in memory.
  if (entries_.count(id) == 0) return Error("payment journal: no entry " + std::to_string(id));
  Error e = AppendLocked(line);
  // What happened happened: memory follows even when the disk could not take the line
  // (a restart then resolves the entry again from the reader and the files).
  ApplyLocked(line);
  return e;
}

// Only Raw is written and ApplyLocked parses it again, so the record in memory is the one a
// restart would load.
Error PaymentJournal::Charged(uint64_t id, const Transaction& record) { return Mark(id, "charged", "record", record.Raw); }
Error PaymentJournal::NotCharged(uint64_t id, const std::string& why) { return Mark(id, "not_charged", "why", why); }
Error PaymentJournal::Settled(uint64_t id) { return Mark(id, "settled"); }
Error PaymentJournal::Queued(uint64_t id) { return Mark(id, "queued"); }
Error PaymentJournal::Delivered(uint64_t id, const std::string& trxId) { return Mark(id, "delivered", "trx", trxId); }
Error PaymentJournal::Closed(uint64_t id) { return Mark(id, "closed"); }
Error PaymentJournal::Reported(uint64_t id) { return Mark(id, "reported"); }
Error PaymentJournal::Released(uint64_t id) { return Mark(id, "released"); }

std::vector<JournalEntry> PaymentJournal::OpenEntries() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<JournalEntry> out;
  for (const auto& [id, e] : entries_) {
    // Callers get copies, so they can work through them without the lock while later marks change
    // the originals.
    if (e.state == JournalEntry::State::kOpen) out.push_back(e);
  }
  return out;
}

std::vector<JournalEntry> PaymentJournal::OpenEntriesFor(const std::string& card) const {
  // OpenEntries takes mu_ itself; holding it here as well would deadlock, since std::mutex is not
  // recursive.
  std::vector<JournalEntry> out = OpenEntries();
  std::erase_if(out, [&](const JournalEntry& e) { return e.intent.card != card; });
  return out;
}

std::vector<JournalEntry> PaymentJournal::UnfinishedEntries() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<JournalEntry> out;
  for (const auto& [id, e] : entries_) {
    if (e.Unfinished()) out.push_back(e);
  }
  return out;
}

std::vector<JournalEntry> PaymentJournal::UnreleasedEntries() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<JournalEntry> out;
  for (const auto& [id, e] : entries_) {
    if (e.state == JournalEntry::State::kCharged && !e.released) out.push_back(e);
  }
  return out;
}

std::optional<JournalEntry> PaymentJournal::Entry(uint64_t id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> PaymentJournal::ChargedWith(const std::string& settlement) const {
  std::lock_guard<std::mutex> lk(mu_);
  // The search runs from the highest id down, so if two entries carry the same record text the
  // newer one is returned.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->second.record && it->second.record->Raw == settlement) return it->first;
  }
  return std::nullopt;
}

bool PaymentJournal::IsLatestIntent(uint64_t id) const {
  std::lock_guard<std::mutex> lk(mu_);
  // The number is kept in the "seq" line, so the answer holds across a restart even when the
  // latest entry itself was dropped.
  return id == latestIntent_;
}

Transaction PaymentJournal::LastAccepted() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastAccepted_;
}

}  // namespace zivarar::payment
