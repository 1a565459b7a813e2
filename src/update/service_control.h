// Services through systemd, run without a shell: "systemctl <args>" for system units (the
// system manager asks polkit, whose rule lets the service user manage only the lane's
// units), "systemctl --user <args>" for the service user's own units.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace zivarar::control {

// How long one systemctl call may take before it is stopped.
inline constexpr auto kServiceControlTimeout = std::chrono::seconds(10);
// The installers' calls (daemon-reload, enable, restart) wait for the unit's job.
inline constexpr auto kServiceJobTimeout = std::chrono::seconds(90);

// Runs "systemctl <action> <name>"; one that has not ended within timeout is
// stopped and logged, naming the unit, and its error returned.
Error ServiceControl(const std::string& action, const std::string& name,
                     std::chrono::milliseconds timeout = kServiceControlTimeout);

// "systemctl <args>", or "systemctl --user <args>" when user; bounded the same way.
Error SystemCtl(const std::vector<std::string>& args, bool user,
                std::chrono::milliseconds timeout = kServiceJobTimeout);

// "systemctl [--user] is-active <name>" succeeded and printed exactly "active".
bool IsServiceActive(const std::string& name, bool user);
// "systemctl [--user] is-enabled <name>" succeeded and printed exactly "enabled".
bool IsServiceEnabled(const std::string& name, bool user);

// Starts (enable) or stops a system service: logs "Managing system service <name>:
// start|stop" and runs the call.
Error ManageSystemService(const std::string& name, bool enable);

}  // namespace zivarar::control
