/*
 * Runs one systemctl action through RunCommand and hands its error back unchanged; an error text
 * that begins with kTimedOut is also logged with the unit's name.
 */
#include "control/service_control.h"

#include "common/exec.h"
#include "control/log.h"

namespace zivarar::control {

Error ServiceControl(const std::string& action, const std::string& name, std::chrono::milliseconds timeout) {
  const std::vector<std::string> argv = {"sudo", "systemctl", action, name};
  auto r = RunCommand(argv, false, timeout);
  if (!r.ok()) {
    if (r.error().text().rfind(kTimedOut, 0) == 0) {
      Log().Errorf("%s: %s did not end within %d ms and was stopped", name, CommandLine(argv), timeout.count());
    }
    return r.error();
  }
  return {};
}

}  // namespace zivarar::control
