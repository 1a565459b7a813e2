/*
 * Runs systemctl as an argument list and turns the outcome into an Error or a yes/no answer.
 * Actions go through Run, which logs a timeout with the unit's name; state queries go through
 * UnitStateIs, which compares the printed word.
 */
#include "update/service_control.h"

#include "base/exec.h"
#include "base/control_log.h"
#include "base/trim.h"

namespace zivarar::control {

namespace {

Error Run(const std::vector<std::string>& argv, const std::string& unit, std::chrono::milliseconds timeout) {
  auto r = RunCommand(argv, false, timeout);
  if (!r.ok()) {
    // rfind with position 0 matches at the start of the text only, so other failures are returned
    // without this log line.
    if (r.error().text().rfind(kTimedOut, 0) == 0) {
      Log().Errorf("%s: %s did not end within %d ms and was stopped", unit, CommandLine(argv), timeout.count());
    }
    return r.error();
  }
  return {};
}

// The one word systemctl prints for a query verb (is-active, is-enabled) is the state.
bool UnitStateIs(const char* verb, const std::string& name, bool user, const std::string& state) {
  std::vector<std::string> argv = {"systemctl"};
  if (user) argv.push_back("--user");
  argv.push_back(verb);
  argv.push_back(name);
  auto r = RunCommand(argv, true, RunLimits{4096, kServiceControlTimeout});
  // Both tests matter: is-enabled also succeeds for a "static" unit, which is not "enabled". Trim
  // drops the line feed after the word.
  return r.ok() && Trim(r->out) == state;
}

}  // namespace

Error ServiceControl(const std::string& action, const std::string& name, std::chrono::milliseconds timeout) {
  return Run({"systemctl", action, name}, name, timeout);
}

Error SystemCtl(const std::vector<std::string>& args, bool user, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = user ? std::vector<std::string>{"systemctl", "--user"}
                                       : std::vector<std::string>{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The last argument names the unit in the log: {"enable", "x.service"} gives x.service, and
  // {"daemon-reload"} gives the verb itself.
  return Run(argv, args.empty() ? "systemctl" : args.back(), timeout);
}

bool IsServiceActive(const std::string& name, bool user) { return UnitStateIs("is-active", name, user, "active"); }

bool IsServiceEnabled(const std::string& name, bool user) { return UnitStateIs("is-enabled", name, user, "enabled"); }

Error ManageSystemService(const std::string& name, bool enable) {
  const char* action = enable ? "start" : "stop";
  Log().Infof("Managing system service %s: %s", name, action);
  return ServiceControl(action, name);
}

}  // namespace zivarar::control
