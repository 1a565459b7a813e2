// The gate property update: the site bridge pushes changed lane parameters; those meant
// for this lane are copied into the running Gate and Pinout records, every change is
// logged, and the parts holding their own copy (cloud client, display client, cycle
// monitor, GPIO handler) follow at once. Nothing is written to disk.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/parameters.h"
#include "net/command_server.h"
#include "base/error.h"
#include "lane/lane.h"

namespace zivarar::control {

// What applyProperties changed.
struct PropertyChanges {
  int64_t count = 0;
  std::set<std::string> changed;  // JSON keys of the changed fields
  bool adsSent = false;           // show_ads, ads_width or ads_height was sent
};

// Applies the sent members to the records, in the table's order, logging each change.
// Every value is checked first: an integer member that is not a whole number, or a lock
// state other than "lock" or "unlock", is an error naming the key, and nothing changes.
Result<PropertyChanges> applyProperties(api::Gate& gate, api::Pinout& pinout, const api::GatePropertyUpdate& u);

// The update route's handler: refuses an update meant for another lane (location or gate
// id differ, or no gate id), applies the rest to the process-wide records and runs the
// follow-ups. Returns the number of changed fields.
Result<int64_t> updatePropertyHandler(Lane& c, int64_t locationId, const api::GatePropertyUpdate& u);

}  // namespace zivarar::control
