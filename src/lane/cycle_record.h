// The executor's record of what its machine took and answered: one JSON line per event
// (its kind, when it was seen, the records the machine read, the guard and cycle it
// names, and the actions answered) in a file beside the logs, kept under a bound (when it
// grows past it, it becomes <file>.1 and a new one starts). zivarar-cycle-replay feeds
// such a record to the machine again: a site's vehicle reproduced without hardware, and
// every line where the machine now answers otherwise shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "lane/cycle_machine.h"

namespace zivarar::control {

// The record's file in the log folder, and its bound (the .1 beside it holds as much
// again).
inline constexpr const char* kCycleRecordFile = "cycle_events.jsonl";
inline constexpr size_t kCycleRecordBytes = size_t{4} << 20;

// The line a run's record begins with.
inline constexpr const char* kStartLine = R"({"event":"start"})";

// One event's line, and back. Actions are kept as short texts ("run:ticket+",
// "W:loop 1 fall in processing", ...): what a reader of the record compares.
std::string CycleLine(const CycleInput& in, const std::vector<CycleAction>& out);
struct RecordedCycleEvent {
  CycleInput in;
  std::vector<std::string> actions;
};
// nullopt for a line that is not one of CycleLine's.
std::optional<RecordedCycleEvent> ParseCycleLine(const std::string& line);
std::string ActionText(const CycleAction& a);
const char* CycleEventName(CycleEvent e);
std::vector<std::string> ActionTexts(const std::vector<CycleAction>& out);

class CycleRecord {
 public:
  // A record that cannot be opened records nothing (the lane runs on without it).
  CycleRecord(std::string path, size_t maxBytes);
  // Appends one line (on the executor: one writer). Never waits on anything but the
  // local file's write.
  void Add(const CycleInput& in, const std::vector<CycleAction>& out);

 private:
  void Open();

  std::string path_;
  size_t maxBytes_;
  size_t size_ = 0;
  UniqueFd fd_;
};

}  // namespace zivarar::control
