/*
 * Turns clock time into local text or epoch milliseconds and hands out three shared loggers, each
 * built on first use.
 */
#include "net/utils.h"

#include "base/global.h"

namespace zivarar::api {

std::string GetTimeStrAt(TimePoint tp) {
  std::string s = FormatLocal(tp, "%Y-%m-%d %H:%M:%S");
  int ms = MillisOf(tp);
  if (ms == 0) return s;
  char frac[8];
  // The zero padding keeps the place value: 5 ms becomes "005" and ends as ".005", while 120 ms is
  // trimmed to ".12".
  std::snprintf(frac, sizeof frac, "%03d", ms);
  std::string f = frac;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

std::string GetTimeStr() { return GetTimeStrAt(Clock::now()); }

int64_t GetTimestamp() { return UnixMillis(Clock::now()); }

logger::LoggerSync& ClientLog() {
  static logger::LoggerSync l("CLIENT", false);
  return l;
}
logger::LoggerSync& UiLog() {
  static logger::LoggerSync l("UI", false);
  return l;
}
logger::LoggerSync& ServerLog() {
  static logger::LoggerSync l("SERVER", false);
  return l;
}

void InitLogApi() {
  // Calling the accessors here also builds the loggers.
  for (auto* l : {&UiLog(), &ClientLog(), &ServerLog()}) {
    l->SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
    l->SetDefaultStyle();
  }
}

}  // namespace zivarar::api
