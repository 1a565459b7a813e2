// Version texts of this build and of the build a rollback returns to.
#pragma once

namespace zivarar::control {

inline constexpr const char* kVersion = "1.30.0-staging-dateIn";
inline constexpr const char* kChangeLog = "Change set date in parameter";
inline constexpr const char* kRollbackVersion = "1.29.0";
inline constexpr const char* kRollbackChangeLog = "Update UI message for deduct process";

}  // namespace zivarar::control
