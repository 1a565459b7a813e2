// Short-lived per-event tasks and stoppable sleeps for the long-lived loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace zivarar {

// Runs fn on a new detached thread. The task owns everything it captures.
inline void Spawn(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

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

}  // namespace zivarar
