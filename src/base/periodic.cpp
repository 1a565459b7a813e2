#include "base/periodic.h"

#include <algorithm>

#include "base/task.h"

namespace zivarar {

PeriodicWork::PeriodicWork() : thread_([this](std::stop_token st) { Run(st); }) {}

PeriodicWork::~PeriodicWork() {
  thread_.request_stop();
  cv_.notify_all();
}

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
        const auto due = next->due;  // a copy: Every may grow the vector during the wait
        cv_.wait_until(lk, st, due, [this] { return added_; });
      }
      continue;
    }
    // The job runs unlocked (Every may add beside it); entries are only ever appended,
    // so its index stays valid.
    const size_t i = static_cast<size_t>(next - jobs_.begin());
    Job job = jobs_[i].job;
    lk.unlock();
    job(st);
    lk.lock();
    jobs_[i].due = std::chrono::steady_clock::now() + jobs_[i].period;
  }
}

}  // namespace zivarar
