// Runs an outside program directly (no shell): the program is looked up on PATH and
// every argument reaches it as one argv element, whatever characters it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace zivarar {

struct CommandOutput {
  std::string out;  // standard output (empty when not captured)
  int exit_status = 0;
  bool truncated = false;  // the output reached RunLimits::max_output; the program was ended
};

// Bounds of one run (0: none).
struct RunLimits {
  size_t max_output = 0;               // bytes of standard output kept
  std::chrono::milliseconds timeout{0};  // the program is killed when it runs longer
};

// Waits for the program to end. Errors: the program cannot be started
// ("exec: \"name\": ..."), or it ended with a non-zero status ("exit status N") or by a
// signal ("signal: N"). Standard input is /dev/null; standard error is inherited.
Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, bool capture_stdout = true);
// Same within limits: output beyond max_output is cut there and the program killed (the
// run counts as successful, truncated set); past the timeout the program is killed and
// the error is "timed out after N ms".
Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, bool capture_stdout,
                                 const RunLimits& limits);

// The arguments joined by single spaces, for log lines.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace zivarar
