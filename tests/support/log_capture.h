// Captures the console lines of every logger for the duration of a test.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.h"

namespace zivarar::testing {

// Keeps console output as a list with one entry per sink call, so tests can count entries, compare
// their order or wait for one. The sink appends under mu_ and then notifies cv_, on which WaitFor
// sleeps. The free function Eventually serves conditions that have no such signal, by polling
// them.
class LogCapture {
 public:
  LogCapture() {
    logger::SetConsoleSinkForTest([this](std::string_view text) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        // The view is copied into an owned string and not split: a call carrying two lines makes
        // one entry, with its newlines kept.
        lines_.emplace_back(text);
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { logger::SetConsoleSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  size_t Count(const std::string& needle) const {
    std::lock_guard<std::mutex> lk(mu_);
    return CountLocked(needle);
  }
  bool Has(const std::string& needle) const { return Count(needle) > 0; }
  // Waits until needle appears at least n times.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t n = 1) const {
    std::unique_lock<std::mutex> lk(mu_);
    // Counts from the start of the capture, so entries logged before the call count towards n.
    return cv_.wait_for(lk, timeout, [&] { return CountLocked(needle) >= n; });
  }
  // Index of the first line holding needle, or -1.
  long IndexOf(const std::string& needle) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      // Comparing two indexes shows which entry came first, but -1 sorts before any real index, so
      // rule it out separately.
      if (lines_[i].find(needle) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  std::string text() const { return All(); }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  // The caller must hold mu_, which is not recursive; WaitFor's predicate runs with it held. An
  // entry counts once however often needle occurs in it: "aa" adds 1 for "a".
  size_t CountLocked(const std::string& needle) const {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls pred until it holds or the deadline passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // Checked only after pred has failed, so pred runs at least once even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zivarar::testing
