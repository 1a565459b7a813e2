// Time texts of the cloud requests and the loggers of the cloud and local interfaces.
#pragma once

#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "base/logger.h"

namespace zivarar::api {

// YYYY-MM-DD HH:MM:SS, then "." and the milliseconds with trailing zeros removed (no
// point when they are all zero).
std::string GetTimeStr();
std::string GetTimeStrAt(TimePoint tp);
// Milliseconds since the Unix epoch.
int64_t GetTimestamp();

logger::LoggerSync& ClientLog();  // "CLIENT"
logger::LoggerSync& UiLog();      // "UI"
logger::LoggerSync& ServerLog();  // "SERVER"

// Enables file output and default style of the three loggers above under the gate id.
void InitLogApi();

}  // namespace zivarar::api
