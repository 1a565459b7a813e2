#include "base/periodic.h"

#include <algorithm>

#include "base/task.h"

namespace zivarar {

PeriodicWork::PeriodicWork() : thread_([this](std::stop_token st) { Run(st); }) {}

// The thread (destroyed first) is asked to stop, which also ends its waits, and joined.
PeriodicWork::~PeriodicWork() = default;

void PeriodicWork::Every(const char* name, std::chrono::milliseconds period, Job job,
                         std::chrono::milliseconds first) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back({std::chrono::steady_clock::now() + first, period, name, std::move(job)});
    added_ = true;
  }
  cv_.notify_all();
}

void PeriodicWork::Run(std::stop_token st) {
  SetThreadName("periodic");
  std::unique_lock<std::mutex> lk(mu_);
  while (!st.stop_requested()) {
    auto next = std::min_element(jobs_.begin(), jobs_.end(),
                                 [](const Entry& a, const Entry& b) { return a.due < b.due; });
    if (next == jobs_.end() || std::chrono::steady_clock::now() < next->due) {
      // Until the first due time, a job added (which may be due sooner) or a stop.
      added_ = false;
      if (next == jobs_.end()) {
        cv_.wait(lk, st, [this] { return added_; });
      } else {
        const auto due = next->due;  // a copy: Every may add an entry during the wait
        cv_.wait_until(lk, st, due, [this] { return added_; });
      }
      continue;
    }
    // The job runs unlocked (Every may add beside it: a deque's push_back leaves the
    // entry where it is), under its own name for top -H and a core dump.
    Entry& e = *next;
    lk.unlock();
    SetThreadName(e.name);
    e.job(st);
    SetThreadName("periodic");
    lk.lock();
    e.due = std::chrono::steady_clock::now() + e.period;
  }
}

}  // namespace zivarar
