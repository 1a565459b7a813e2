// promtool (Debian package prometheus) for the tests of the lane's /metrics and its
// alert rules: found on PATH, run with its output and exit status kept.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/exec.h"

namespace zivarar::testing {

// The path of promtool on PATH; none when it is not installed.
inline std::optional<std::string> FindPromtool() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string p = (dir.empty() ? "." : dir) + "/promtool";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

struct PromtoolRun {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs promtool with args in folder dir, standard input read from inputFile (empty:
// none). The paths reach the shell as arguments, never as part of its script.
inline PromtoolRun RunPromtool(const std::string& promtool, const std::vector<std::string>& args,
                               const std::string& dir, const std::string& inputFile = "") {
  std::vector<std::string> argv = {"sh", "-c",
                                   "cd \"$1\" || exit 97; in=\"$2\"; tool=\"$3\"; shift 3; "
                                   "if [ -n \"$in\" ]; then \"$tool\" \"$@\" <\"$in\" 2>&1; "
                                   "else \"$tool\" \"$@\" </dev/null 2>&1; fi; echo \"promtool-exit=$?\"",
                                   "sh", dir, inputFile, promtool};
  argv.insert(argv.end(), args.begin(), args.end());
  PromtoolRun run;
  auto r = RunCommand(argv, true, std::chrono::seconds(60));
  if (!r.ok()) {
    run.output = r.error().text();
    return run;
  }
  run.output = r->out;
  const std::string marker = "promtool-exit=";
  const size_t at = run.output.rfind(marker);
  if (at != std::string::npos) {
    run.status = std::atoi(run.output.c_str() + at + marker.size());
    run.output.erase(at);
  }
  return run;
}

}  // namespace zivarar::testing
