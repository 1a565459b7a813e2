// Captures the process-wide console writer for the length of a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "support/temp_dir.h"

namespace zivarar::testing {

// Gathers console output into one string that a test can search, split into lines or wait on. The
// constructor's sink appends under mu_ and wakes waiters, and the destructor takes the sink away
// before the members it writes to are gone. Contains and LinesWith search the copy that Text
// returns, so they hold no lock while searching.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    logger::SetConsoleSinkForTest([this](std::string_view s) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        text_.append(s);
      }
      // Notifying after the lock is released lets a woken waiter take mu_ without blocking on this
      // thread.
      cv_.notify_all();
    });
  }
  ~ConsoleCapture() { logger::SetConsoleSinkForTest(nullptr); }

  std::string Text() const {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    text_.clear();
  }
  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    // The text is tested before any waiting, so a needle that arrived earlier and was not cleared
    // returns true at once.
    return cv_.wait_for(lk, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Lines (newline removed) that contain needle.
  std::vector<std::string> LinesWith(const std::string& needle) const {
    std::vector<std::string> out;
    std::string t = Text();
    size_t start = 0;
    while (start < t.size()) {
      size_t nl = t.find('\n', start);
      // For "a\nbc" the first pass takes "a" and moves start to 2; the second finds no newline and
      // takes "bc" to the end. Text ending in a newline yields no empty last line.
      std::string line = t.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

// A local TimePoint from calendar fields (local time zone).
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms);

}  // namespace zivarar::testing
