// Points the process's platform somewhere else for one test and puts the old one back.
#pragma once

#include <functional>

#include "base/platform.h"

namespace zivarar::testing {

class ScopedPlatform {
 public:
  explicit ScopedPlatform(const std::function<void(Platform&)>& edit) : saved_(CurrentPlatform()) {
    Platform p = saved_;
    edit(p);
    SetPlatform(std::move(p));
  }
  ~ScopedPlatform() { SetPlatform(saved_); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

}  // namespace zivarar::testing
