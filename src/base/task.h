// Short-lived per-event tasks and stoppable sleeps for the long-lived loops.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace zivarar {

// Names the calling thread, so that top -H, gdb and a core dump tell the lane's threads
// apart. The kernel keeps 15 bytes of a name; a longer one is cut.
inline void SetThreadName(const char* name) {
  char cut[16] = {};
  for (size_t i = 0; i + 1 < sizeof cut && name[i] != '\0'; ++i) cut[i] = name[i];
  pthread_setname_np(pthread_self(), cut);
}

// Runs fn on a new detached thread. The task owns everything it captures.
inline void Spawn(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Short-lived tasks of one kind (barrier watches, transaction steps): each runs on a
// thread of its own, named, and is counted while it runs, so that a stop or a test can
// wait until none is left. The count lives as long as the last of its tasks.
class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}

  // Runs fn on a new thread named name (a literal: the task keeps the pointer).
  void Start(const char* name, std::function<void()> fn) {
    std::shared_ptr<State> s = state_;
    s->Add(1);
    try {
      Spawn([s, name, fn = std::move(fn)] {
        SetThreadName(name);
        fn();
        s->Add(-1);
      });
    } catch (...) {
      s->Add(-1);
      throw;
    }
  }
  // Tasks running now.
  int Count() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->running;
  }
  // True when none runs any more within bound.
  bool WaitIdle(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lk(state_->mu);
    return state_->cv.wait_for(lk, bound, [this] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    void Add(int n) {
      std::lock_guard<std::mutex> lk(mu);
      running += n;
      if (running == 0) cv.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

// Sleeps for d or until st is asked to stop; true when the full time elapsed.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
  if (!st.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

// Blocks until st is asked to stop.
inline void WaitForStop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, st, [] { return false; });
}

}  // namespace zivarar
