/*
 * Turns one step of the cycle machine into a line of JSON and back, and appends such lines to a
 * file of bounded size. Writing and parsing share one table of event names, so a name means the
 * same in both directions. Actions go one way: they become short texts, and a parsed line gives
 * them back as texts to compare. A record opens its file and marks the start of the run when it is
 * built; from then on a negative descriptor means that recording is off.
 */
#include "lane/cycle_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace zivarar::control {

namespace {

using Kind = CycleAction::Kind;

// The names of the events and works as the record writes them.
constexpr const char* kEventNames[] = {
    "loop1_fall",    "loop1_rise", "loop2_fall", "loop2_rise",  "limit_top_fall",  "limit_top_rise",
    "limit_down_fall", "limit_down_rise", "ticket_press", "help_press", "lpr_delay_over", "work_done",
    "ticket_done",   "release_held", "reset"};
// The tables are indexed by the enumerator's value, so their order must follow the enum. This
// checks the count alone: two swapped names would still compile and mislabel events.
static_assert(sizeof kEventNames / sizeof kEventNames[0] == static_cast<size_t>(CycleEvent::kReset) + 1);

constexpr const char* kWorkNames[] = {"start-cycle", "gate-response",   "reset-lane", "close-gate", "watch-open-barrier",
                                      "barrier-closed", "forced-open-alert", "ticket", "help"};
static_assert(sizeof kWorkNames / sizeof kWorkNames[0] == static_cast<size_t>(CycleWork::kHelp) + 1);

const char* GuardName(CycleGuard g) {
  switch (g) {
    case CycleGuard::kLoop1Fall: return "loop1_fall";
    case CycleGuard::kLoop1Rise: return "loop1_rise";
    case CycleGuard::kNone: return "none";
  }
  return "none";
}

}  // namespace

// No range check: e must be one of the enumerators.
const char* CycleEventName(CycleEvent e) { return kEventNames[static_cast<size_t>(e)]; }

// A replay compares these texts, so a changed spelling makes older records differ. A delay of 1500
// ms becomes "delay:1500".
std::string ActionText(const CycleAction& a) {
  switch (a.kind) {
    case Kind::kLog: {
      const char* l = a.level == logger::Level::kWarn ? "W:" : a.level == logger::Level::kError ? "E:" : "I:";
      return l + a.text;
    }
    // The "+" marks work whose end also ends the handling of the event.
    case Kind::kRun: return std::string("run:") + kWorkNames[static_cast<size_t>(a.work)] + (a.ends ? "+" : "");
    case Kind::kLprDelay: return "delay:" + std::to_string(a.ms);
    case Kind::kGatePosition: return "position:" + a.text;
    case Kind::kTrack: return "track:" + std::to_string(a.step);
    case Kind::kClearTicketRecord: return "clear-ticket";
    case Kind::kCountLeftWithoutPassing: return "count-left";
    case Kind::kTicketHandled: return "ticket-handled";
    case Kind::kReleaseHeldAfter: return "release-after:" + std::to_string(a.ms);
  }
  return "?";
}

std::vector<std::string> ActionTexts(const std::vector<CycleAction>& out) {
  std::vector<std::string> texts;
  texts.reserve(out.size());
  for (const CycleAction& a : out) texts.push_back(ActionText(a));
  return texts;
}

std::string CycleLine(const CycleInput& in, const std::vector<CycleAction>& out) {
  const CycleFacts& f = in.facts;
  // The library's default object sorts its keys, so the line's keys come out alphabetically, not
  // in this order.
  nlohmann::json j = {
      {"seen_ms", in.seenMs},
      {"event", kEventNames[static_cast<size_t>(in.event)]},
      {"guard", GuardName(in.guard)},
      {"epoch", in.epoch},
      {"facts",
       {{"hold_until_closed", f.holdUntilClosed},
        {"barrier_down", f.barrierDown},
        {"loop1_occupied", f.loop1Occupied},
        {"lpr_checked", f.lprChecked},
        {"transaction_success", f.transactionSuccess},
        {"lpr_started", f.lprStarted},
        {"lock_state", f.lockState},
        {"gate_position", f.gatePosition},
        {"check_lpr_delay_ms", f.checkLprDelayMs}}},
      {"actions", ActionTexts(out)},
  };
  // Texts from the gate list (the lock state) are written as they are, escaped; a byte
  // that is not UTF-8 becomes U+FFFD instead of ending the line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The start line gives nullopt too, as "start" is not in the event table; a reader that cares
// about runs must compare with kStartLine itself.
std::optional<RecordedCycleEvent> ParseCycleLine(const std::string& line) {
  auto parsed = ParseJson(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  try {
    RecordedCycleEvent r;
    // at() throws on a missing key and get() on a wrong type; both end in the catch below, so a
    // partly filled record is not returned.
    const std::string event = j.at("event").get<std::string>();
    bool known = false;
    for (size_t i = 0; i < sizeof kEventNames / sizeof kEventNames[0]; ++i) {
      // The index is the enumerator's value: "loop2_fall" at index 2 becomes the event with value
      // 2.
      if (event == kEventNames[i]) r.in.event = static_cast<CycleEvent>(i), known = true;
    }
    if (!known) return std::nullopt;
    const std::string guard = j.at("guard").get<std::string>();
    // Unlike an unknown event, an unknown guard does not reject the line; it is read as kNone.
    r.in.guard = guard == "loop1_fall"   ? CycleGuard::kLoop1Fall
                 : guard == "loop1_rise" ? CycleGuard::kLoop1Rise
                                         : CycleGuard::kNone;
    r.in.epoch = j.at("epoch").get<uint64_t>();
    r.in.seenMs = j.at("seen_ms").get<int64_t>();
    const nlohmann::json& f = j.at("facts");
    CycleFacts& o = r.in.facts;
    o.holdUntilClosed = f.at("hold_until_closed").get<bool>();
    o.barrierDown = f.at("barrier_down").get<bool>();
    o.loop1Occupied = f.at("loop1_occupied").get<bool>();
    o.lprChecked = f.at("lpr_checked").get<bool>();
    o.transactionSuccess = f.at("transaction_success").get<bool>();
    o.lprStarted = f.at("lpr_started").get<bool>();
    o.lockState = f.at("lock_state").get<std::string>();
    o.gatePosition = f.at("gate_position").get<std::string>();
    o.checkLprDelayMs = f.at("check_lpr_delay_ms").get<int64_t>();
    r.actions = j.at("actions").get<std::vector<std::string>>();
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

CycleRecord::CycleRecord(std::string path, size_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {
  Open();
  // A new run's machine starts afresh: so does a replay at this line.
  if (fd_.get() < 0) return;
  // Appended after the lines of earlier runs, as opening does not truncate the file.
  const std::string line = std::string(kStartLine) + "\n";
  const ssize_t n = ::write(fd_.get(), line.data(), line.size());
  if (n > 0) size_ += static_cast<size_t>(n);
}

void CycleRecord::Open() {
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  struct stat st {};
  // The size found on disk counts towards the bound, so restarts do not let the file grow afresh.
  size_ = fd_.get() >= 0 && ::fstat(fd_.get(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

void CycleRecord::Add(const CycleInput& in, const std::vector<CycleAction>& out) {
  if (fd_.get() < 0) return;
  const std::string line = CycleLine(in, out) + "\n";
  // With a bound of 1000, 900 bytes present and a line of 150, 1050 is too much and the file moves
  // aside first. The test for a non-empty file lets a line longer than the whole bound be written
  // instead of moving an empty file.
  if (size_ + line.size() > maxBytes_ && size_ > 0) {
    // The older half of the bound moves aside; what was older still goes.
    const std::string older = path_ + ".1";
    // rename replaces an earlier .1. The descriptor still points at the moved file until Open
    // replaces it.
    if (::rename(path_.c_str(), older.c_str()) != 0) {
      fd_.reset();  // the bound cannot be kept: record no more
      return;
    }
    // The new file gets no start line, since the same run goes on. If opening fails, the write
    // below fails and later calls return at the top.
    Open();
  }
  const ssize_t n = ::write(fd_.get(), line.data(), line.size());
  if (n > 0) size_ += static_cast<size_t>(n);
}

}  // namespace zivarar::control
