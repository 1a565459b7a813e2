// Barrier commands: pulse a relay, record the commanded movement in the gate position,
// and watch the limit switches until the barrier is there, calling the operator once
// when it does not get there in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace zivarar::control {

struct Lane;

// Times of the barrier watches (tests shorten them).
struct BarrierTiming {
  std::chrono::milliseconds verifyTimeout{10000};  // end position not reached: help request
  std::chrono::milliseconds poll{100};             // pause between two looks at the switches
  std::chrono::seconds helpUnit{1};                // unit of closeGateHelp's maxDuration
  std::chrono::milliseconds watchLimit{300000};    // a command's watch gives up after this long
};

// One look of a verification watch at now: done when the barrier is there; a help
// request once the time-out has passed (at most once); else wait.
struct BarrierWatch {
  enum class Step { kDone, kHelp, kWait };
  std::chrono::steady_clock::time_point deadline;
  bool helped = false;
  Step Next(bool atEnd, std::chrono::steady_clock::time_point now) {
    if (atEnd) return Step::kDone;
    if (!helped && now >= deadline) {
      helped = true;
      return Step::kHelp;
    }
    return Step::kWait;
  }
};

// Commands the barrier up; returns once the verification task has started.
//
// A command's watches end when the barrier is there, when a newer command supersedes
// them (quietly: the barrier was told otherwise, so not getting there is no fault), or
// after BarrierTiming::watchLimit at the latest (a barrier that never moves).
void openGate(Lane& c);
// Commands the barrier down; returns once the verification and the loop 2 safety
// tasks have started. A vehicle on loop 2 before the barrier is down re-opens it.
void closeGate(Lane& c);
// Watches a barrier that reached the top; one "emergency_closegate" help request when it
// is still not down after maxDuration seconds. In the lock state the barrier is meant to
// stay up: the watch ends at once (or as soon as the lane is locked). Runs on the
// caller's thread.
void closeGateHelp(Lane& c, int64_t maxDuration);

// Sends a help request of an automatic type with the current transaction's plate,
// ticket and transaction ids and the current time; the error is the request's outcome.
Error AskTransactionHelp(Lane& c, const std::string& type);
// Help request of an automatic device type: no transaction data, dated now.
Error AskDeviceHelp(Lane& c, const std::string& type);
// The same as AskTransactionHelp, logging "Help sent. ask type: ..." (error level on failure). True on success.
bool SendTransactionHelp(Lane& c, const std::string& type);

}  // namespace zivarar::control
