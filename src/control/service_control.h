// System services through systemd: "sudo systemctl <action> <name>", run without a shell.
#pragma once

#include <string>

#include "common/error.h"

namespace zivarar::control {

Error ServiceControl(const std::string& action, const std::string& name);

}  // namespace zivarar::control
