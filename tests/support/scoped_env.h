// Sets an environment variable for one test and puts the old value back.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace zivarar::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* k, const std::string& v) : k_(k) {
    if (const char* o = std::getenv(k)) old_ = o;
    ::setenv(k, v.c_str(), 1);
    ::tzset();
  }
  ~ScopedEnv() {
    if (old_) ::setenv(k_, old_->c_str(), 1);
    else ::unsetenv(k_);
    ::tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* k_;
  std::optional<std::string> old_;
};

}  // namespace zivarar::testing
