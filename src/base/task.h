// Short-lived per-event tasks and stoppable sleeps for the long-lived loops.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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
