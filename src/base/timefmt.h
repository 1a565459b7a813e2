// Local wall-clock texts shared by the logger, the cloud client and the bridge reports.
#pragma once

#include <chrono>
#include <string>

namespace zivarar {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// strftime of the local time at tp.
std::string FormatLocal(TimePoint tp, const char* strftime_format);
// Milliseconds within the second of tp (0..999).
int MillisOf(TimePoint tp);
// Milliseconds since the Unix epoch.
int64_t UnixMillis(TimePoint tp);

}  // namespace zivarar
