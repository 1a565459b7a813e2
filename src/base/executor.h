// One thread that runs steps one at a time, in the order they were posted, and timers on
// the same thread. What only the executor's steps touch needs no lock: two steps never
// run at once and a step always sees the effects of the steps posted before it.
//
// A step must return at once: it decides and starts what waits (a cloud request, a
// printer job) beside the executor, and that work posts its result back as a new step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zivarar {

class Executor {
 public:
  using Step = std::function<void()>;
  using TimerId = uint64_t;
  using Clock = std::chrono::steady_clock;

  // name (a literal) names the thread.
  explicit Executor(const char* name);
  // Stops the thread: the step that runs ends, the steps and timers still waiting are
  // dropped.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs step on the executor after every step posted before it. Ignored once stopped.
  void Post(Step step);
  // Runs step on the executor once delay has passed, unless cancelled first. Timers due
  // at the same time run in the order they were set; a due timer and the posted steps run
  // in the order of its due time and their post times.
  TimerId After(std::chrono::milliseconds delay, Step step);
  // Drops a timer that has not run yet (a timer that ran or an unknown id: nothing).
  void Cancel(TimerId id);
  // True on the executor's own thread.
  bool OnExecutor() const { return std::this_thread::get_id() == thread_.get_id(); }
  // True once nothing is queued and no step runs, within bound (timers not yet due do not
  // count). For a stop and for tests.
  bool WaitIdle(std::chrono::milliseconds bound);
  // Stops the thread as the destructor does (never from a step).
  void Stop();

 private:
  struct Timer {
    TimerId id;
    Step step;
  };
  struct Posted {
    Clock::time_point posted;
    Step step;
  };
  void Run(std::stop_token st);

  const char* name_;
  std::mutex mu_;
  std::condition_variable_any cv_;      // work for the thread
  std::condition_variable_any idleCv_;  // the thread went idle
  std::deque<Posted> steps_;
  std::multimap<Clock::time_point, Timer> timers_;
  TimerId nextTimer_ = 1;
  bool running_ = false;  // a step runs now
  bool stopped_ = false;
  std::jthread thread_;  // last: started after the members it uses
};

}  // namespace zivarar
