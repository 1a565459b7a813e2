// Process-wide values set once by the process entry, before anything else runs.
#pragma once

#include <string>

namespace zivarar::config {

extern std::string GlobalGateID;
extern std::string GlobalLogPath;     // "./log_files"
extern std::string GlobalSTILogPath;  // "./log_STI"

}  // namespace zivarar::config
