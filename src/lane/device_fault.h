// A lost device (printer, QR scanner, card reader) ends the process for the service
// manager to start it again. Across those restarts one fault is one episode, remembered
// in a small synced file: the operator is called once per episode (again only after a
// run that served a minute before the loss, or after six quiet hours), and each start
// that ends the same way
// waits longer before it ends (3 s, 10 s, 30 s, 1 min, 2 min, then 5 min), serving the
// command server and its metrics meanwhile.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace zivarar::control {

struct DeviceFault {
  std::string type;        // the help type of the lost device
  TimePoint helpSentAt{};  // when the operator was called in this episode (epoch: never)
  int exits = 0;           // starts of this episode that ended for the lost device
};

inline constexpr const char* kDeviceFaultFile = "device_fault.json";
Result<DeviceFault> ReadDeviceFault(const std::string& path = kDeviceFaultFile);
Error WriteDeviceFault(const DeviceFault& f, const std::string& path = kDeviceFaultFile);

struct DeviceLossPlan {
  bool askHelp = true;
  int exitDelayUnits = 3;  // seconds on a lane
  DeviceFault next;  // the record once this start has ended (help sent if askHelp)
};

// A run that served this long before it lost a device ends the episode before it.
inline constexpr std::chrono::minutes kServedRun{1};

// What a start that lost the device `type` at now does, given the episode so far and
// how long this run served before the loss.
DeviceLossPlan PlanDeviceLoss(std::optional<DeviceFault> episode, const std::string& type, TimePoint now,
                              std::chrono::steady_clock::duration served);

}  // namespace zivarar::control
