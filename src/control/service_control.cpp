#include "control/service_control.h"

#include "common/exec.h"

namespace zivarar::control {

Error ServiceControl(const std::string& action, const std::string& name) {
  auto r = RunCommand({"sudo", "systemctl", action, name}, false);
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace zivarar::control
