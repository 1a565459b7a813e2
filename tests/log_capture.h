// Collects the console lines of every logger while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "logger/sync.h"

namespace zivarar::testing {

// Appends what the loggers print to one string through a test sink, locked because logging threads
// and the test may overlap. Searches work on a copy. The destructor removes the sink, which holds
// this object's address.
class LogCapture {
 public:
  LogCapture() {
    logger::SetConsoleSinkForTest([this](std::string_view s) {
      std::lock_guard<std::mutex> lk(mu_);
      text_.append(s);
    });
  }
  ~LogCapture() { logger::SetConsoleSinkForTest(nullptr); }
  std::string text() const {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  bool Has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  size_t Count(std::string_view needle) const {
    std::string t = text();
    size_t n = 0;
    // Stepping by one counts overlaps: "aa" occurs twice in "aaa".
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace zivarar::testing
