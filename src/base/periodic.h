// One thread for the lane's periodic jobs (memory trim, log retention, the display's
// light/dark mode, telemetry), instead of a sleeping thread for each. Jobs run on that
// thread one at a time, in the order they fall due; each is due again its period after
// its run ended, so a run that takes long delays the others but never overlaps itself.
// Every job must end within a bounded time (its outside waits are bounded) and should
// look at the stop token in any wait of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zivarar {

class PeriodicWork {
 public:
  using Job = std::function<void(std::stop_token)>;

  PeriodicWork();
  // Stops the thread: a job that runs is asked to stop (its token) and waited for.
  ~PeriodicWork();
  PeriodicWork(const PeriodicWork&) = delete;
  PeriodicWork& operator=(const PeriodicWork&) = delete;

  // Runs job first after `first`, then period after each run ends. name (a literal) names
  // the thread while the job runs (top -H, a core dump).
  void Every(const char* name, std::chrono::milliseconds period, Job job, std::chrono::milliseconds first);
  void Every(const char* name, std::chrono::milliseconds period, Job job) {
    Every(name, period, std::move(job), period);
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds period;
    const char* name;
    Job job;
  };
  void Run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Entry> jobs_;
  bool added_ = false;
  std::jthread thread_;  // last: started after the members it uses
};

}  // namespace zivarar
