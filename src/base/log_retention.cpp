#include "base/log_retention.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/task.h"

namespace zivarar::logger {

namespace fs = std::filesystem;

#ifndef ZIVARAR_BUILD_EPOCH
#define ZIVARAR_BUILD_EPOCH 0
#endif

TimePoint BuildTime() { return Clock::from_time_t(static_cast<std::time_t>(ZIVARAR_BUILD_EPOCH)); }

std::vector<LogFileInfo> PlanLogRemoval(std::vector<LogFileInfo> files, const std::set<std::string>& keep,
                                        TimePoint now, const RetentionLimits& limits) {
  // Files this process writes count towards the size, though they stay.
  uint64_t total = 0;
  for (const auto& f : files) total += f.bytes;
  std::erase_if(files, [&](const LogFileInfo& f) { return keep.count(f.path) != 0; });
  std::sort(files.begin(), files.end(), [](const LogFileInfo& a, const LogFileInfo& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  std::vector<LogFileInfo> remove;
  const auto oldest = now - std::chrono::hours(24) * limits.keepDays;
  // A file written a moment ago may carry a stamp a little past the now read before.
  const auto latestTrue = now + std::chrono::minutes(1);
  for (const auto& f : files) {
    const bool trueStamp = f.modified >= limits.earliestTrueStamp && f.modified <= latestTrue;
    const bool tooOld = limits.keepDays > 0 && trueStamp && f.modified < oldest;
    const bool tooMuch = limits.maxBytes > 0 && total > limits.maxBytes;
    if (!tooOld && !tooMuch) continue;  // a file of unknown age may stand before older ones
    remove.push_back(f);
    total -= f.bytes;
  }
  return remove;
}

namespace {

std::string MiB(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

void PruneLogFolders(const std::vector<std::string>& folders, const RetentionLimits& limits, LoggerSync& log,
                     TimePoint now) {
  std::vector<LogFileInfo> files;
  for (const auto& folder : folders) {
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields no entries instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      std::error_code fe;
      if (!e.is_regular_file(fe)) continue;
      LogFileInfo f;
      // Spelled like the logger's own folder + "/" + name paths, because keep is matched by exact
      // text; the folder must be given here as it was to the logger.
      f.path = folder + "/" + e.path().filename().string();
      f.bytes = e.file_size(fe);
      const auto written = e.last_write_time(fe);
      if (fe) continue;
      f.modified = std::chrono::time_point_cast<Clock::duration>(fs::file_time_type::clock::to_sys(written));
      files.push_back(std::move(f));
    }
  }
  const auto plan = PlanLogRemoval(std::move(files), OpenLogFiles(), now, limits);
  uint64_t freed = 0;
  std::string names;
  size_t removed = 0;
  for (const auto& f : plan) {
    std::error_code ec;
    // remove returns false without an error when the file no longer exists, hence "gone".
    if (!fs::remove(f.path, ec) || ec) {
      log.Warn("log folders: cannot remove " + f.path + ": " + (ec ? ec.message() : "gone"));
      continue;
    }
    freed += f.bytes;
    // At most ten names are listed: 12 removals show ten and "and 2 more".
    if (++removed <= 10) names += (removed > 1 ? ", " : "") + f.path;
  }
  if (removed == 0) {
    log.Info("log folders: nothing to remove");
    return;
  }
  if (removed > 10) names += " and " + std::to_string(removed - 10) + " more";
  log.Info("log folders: removed " + std::to_string(removed) + (removed == 1 ? " file" : " files") + " (" +
           MiB(freed) + "): " + names);
}

void ScheduleLogRetention(PeriodicWork& work, std::vector<std::string> folders, RetentionLimits limits,
                          LoggerSync& log) {
  work.Every(
      "log-retention", std::chrono::hours(24),
      [folders = std::move(folders), limits, &log](std::stop_token) { PruneLogFolders(folders, limits, log, Clock::now()); },
      std::chrono::milliseconds(0));
}

}  // namespace zivarar::logger
