// Runs an outside program directly (no shell): the program is looked up on PATH and
// every argument reaches it as one argv element, whatever characters it holds.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace zivarar {

struct CommandOutput {
  std::string out;  // standard output (empty when not captured)
  int exit_status = 0;
};

// Waits for the program to end. Errors: the program cannot be started
// ("exec: \"name\": ..."), or it ended with a non-zero status ("exit status N") or by a
// signal ("signal: N"). Standard input is /dev/null; standard error is inherited.
Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, bool capture_stdout = true);

// The arguments joined by single spaces, for log lines.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace zivarar
