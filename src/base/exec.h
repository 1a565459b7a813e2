// Runs an outside program directly (no shell): the program is looked up on PATH and
// every argument reaches it as one argv element, whatever characters it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace zivarar {

struct CommandOutput {
  std::string out;  // standard output (empty when not captured)
  int exit_status = 0;
  bool truncated = false;  // the output reached RunLimits::max_output; the program was ended
};

// Bounds of one run (0: none).
struct RunLimits {
  size_t max_output = 0;                 // bytes of standard output kept
  std::chrono::milliseconds timeout{0};  // the program is stopped when it runs longer
};

// Waits for the program to end, at most timeout when one is given (zero: no limit); a
// program still running then is stopped (its process group gets SIGTERM, then SIGKILL)
// and the error is "timed out after N ms". Other errors: the program cannot be started
// ("exec: \"name\": ..."), or it ended with a non-zero status ("exit status N") or by a
// signal ("signal: N"). Standard input is /dev/null; standard error is inherited; the
// program starts with default signal handling and no blocked signals.
Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, bool capture_stdout = true,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// Same within limits; besides the time limit, output beyond max_output is cut there and
// the program stopped (the run counts as successful, truncated set).
Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, bool capture_stdout,
                                 const RunLimits& limits);

// The error text of a RunCommand that ran out of time starts with this.
inline constexpr const char* kTimedOut = "timed out after ";

// The arguments joined by single spaces, for log lines.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace zivarar
