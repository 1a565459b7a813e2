// The lane's periodic jobs (memory trim, log retention, the display's light/dark mode,
// telemetry, the login's renewal, the display application's schedule), without a
// sleeping thread for any of them: their times are timers of an executor, and a job that
// falls due runs on a worker thread that exists only while jobs are due. Jobs run one at
// a time, in the order they fall due; each is due again its period after its run ended,
// so a run that takes long delays the others but never overlaps itself. Every job must
// end within a bounded time (its outside waits are bounded) and should look at the stop
// token in any wait of its own.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/executor.h"

namespace zivarar {

class PeriodicWork {
 public:
  using Job = std::function<void(std::stop_token)>;

  // The timers on an executor of its own.
  PeriodicWork();
  // The timers on timers (in the process: the lane's executor), which outlives this.
  explicit PeriodicWork(Executor& timers);
  // Ends the work: a job that runs is asked to stop (its token) and waited for; no job
  // starts again.
  ~PeriodicWork();
  PeriodicWork(const PeriodicWork&) = delete;
  PeriodicWork& operator=(const PeriodicWork&) = delete;

  // Runs job first after `first`, then period after each run ends. name (a literal) names
  // the worker thread while the job runs (top -H, a core dump).
  void Every(const char* name, std::chrono::milliseconds period, Job job, std::chrono::milliseconds first);
  void Every(const char* name, std::chrono::milliseconds period, Job job) {
    Every(name, period, std::move(job), period);
  }

 private:
  struct Entry {
    std::chrono::milliseconds period;
    const char* name;
    Job job;
    Executor::TimerId timer = 0;  // the pending timer of its next run
  };
  // Shared with the timers and the worker, which may outlive a moment of the end.
  struct State {
    explicit State(Executor& t) : timers(t) {}
    Executor& timers;
    std::mutex mu;  // everything below
    std::deque<Entry> jobs;  // a deque: an entry stays where it is as jobs are added
    std::deque<size_t> due;  // in the order they fell due
    bool working = false;    // the worker runs
    bool stopped = false;
    std::jthread worker;
  };
  static void Arm(const std::shared_ptr<State>& s, size_t i, std::chrono::milliseconds after);
  static void Due(const std::shared_ptr<State>& s, size_t i);
  static void Work(const std::shared_ptr<State>& s, std::stop_token st);

  std::unique_ptr<Executor> own_;  // first: it goes last
  std::shared_ptr<State> state_;
};

}  // namespace zivarar
