// Bounded log folders: the daily log files and the card reader's traffic logs grow with
// every vehicle and would fill a board's card within a few years, and a full card makes
// the settlement row, the lane's money record, fail to be written. A pass at start-up
// and then daily removes the oldest log files beyond an age and a total size.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "base/logger.h"
#include "base/periodic.h"

namespace zivarar::logger {

// When this program was built (whole seconds; set by the build).
TimePoint BuildTime();

struct RetentionLimits {
  int64_t keepDays = 90;               // files last written longer ago go; < 1: no age bound
  uint64_t maxBytes = 2048ull << 20;   // the oldest files go until the rest fit; 0: no bound
  // A stamp before this, or after now, cannot be true: the file was written while the
  // wall clock was wrong (a board without a battery clock boots in the past), so its age
  // is unknown and it is never removed for its age. The size bound still holds it.
  TimePoint earliestTrueStamp = BuildTime();
};

struct LogFileInfo {
  std::string path;
  uint64_t bytes = 0;
  TimePoint modified;
};

// The files to remove, oldest first: every file last written more than keepDays before
// now (and not stamped before earliestTrueStamp or after now), then the oldest of the
// others until the rest fit maxBytes. Files in keep (the log
// files this process writes) are never removed.
std::vector<LogFileInfo> PlanLogRemoval(std::vector<LogFileInfo> files, const std::set<std::string>& keep,
                                        TimePoint now, const RetentionLimits& limits);

// One pass over the folders (the regular files directly in them; nothing else is
// looked at): removes what the plan says and writes one line to log about it.
void PruneLogFolders(const std::vector<std::string>& folders, const RetentionLimits& limits, LoggerSync& log,
                     TimePoint now);

// A pass now and then every day, as a job of work.
void ScheduleLogRetention(PeriodicWork& work, std::vector<std::string> folders, RetentionLimits limits,
                          LoggerSync& log);

}  // namespace zivarar::logger
