// System services through systemd: "sudo systemctl <action> <name>", run without a shell.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace zivarar::control {

// How long one systemctl call may take before it is stopped.
inline constexpr auto kServiceControlTimeout = std::chrono::seconds(10);

// Runs the call; one that has not ended within timeout is stopped and logged, naming
// the unit, and its error returned.
Error ServiceControl(const std::string& action, const std::string& name,
                     std::chrono::milliseconds timeout = kServiceControlTimeout);

}  // namespace zivarar::control
