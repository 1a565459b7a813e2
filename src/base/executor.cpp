#include "base/executor.h"

#include "base/task.h"

namespace zivarar {

Executor::Executor(const char* name) : name_(name), thread_([this](std::stop_token st) { Run(st); }) {}

Executor::~Executor() { Stop(); }

void Executor::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // What still waits is dropped outside the lock: what a step captured may post or set a
  // timer as it goes (both ignored now).
  std::deque<Posted> steps;
  std::multimap<Clock::time_point, Timer> timers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    steps.swap(steps_);
    timers.swap(timers_);
  }
  idleCv_.notify_all();
}

void Executor::Post(Step step) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return;
    steps_.push_back({Clock::now(), std::move(step)});
  }
  cv_.notify_one();
}

Executor::TimerId Executor::After(std::chrono::milliseconds delay, Step step) {
  TimerId id = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return 0;
    id = nextTimer_++;
    timers_.emplace(Clock::now() + delay, Timer{id, std::move(step)});
  }
  cv_.notify_one();
  return id;
}

void Executor::Cancel(TimerId id) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return;
    }
  }
}

bool Executor::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lk(mu_);
  return idleCv_.wait_for(lk, bound, [this] {
    const bool timerDue = !timers_.empty() && timers_.begin()->first <= Clock::now();
    return stopped_ || (steps_.empty() && !running_ && !timerDue);
  });
}

void Executor::Run(std::stop_token st) {
  SetThreadName(name_);
  std::unique_lock<std::mutex> lk(mu_);
  while (!st.stop_requested()) {
    Step step;
    // Whichever came first: the oldest step, or a timer that fell due before it was
    // posted.
    const bool timerDue = !timers_.empty() && timers_.begin()->first <= Clock::now();
    if (timerDue && (steps_.empty() || timers_.begin()->first < steps_.front().posted)) {
      step = std::move(timers_.begin()->second.step);
      timers_.erase(timers_.begin());
    } else if (!steps_.empty()) {
      step = std::move(steps_.front().step);
      steps_.pop_front();
    } else {
      idleCv_.notify_all();
      if (timers_.empty()) {
        cv_.wait(lk, st, [this] { return !steps_.empty() || !timers_.empty(); });
      } else {
        const Clock::time_point due = timers_.begin()->first;
        cv_.wait_until(lk, st, due, [this, due] { return !steps_.empty() || timers_.empty() || timers_.begin()->first < due; });
      }
      continue;
    }
    running_ = true;
    lk.unlock();
    step();
    step = nullptr;  // what it captured goes before the next step
    lk.lock();
    running_ = false;
  }
}

}  // namespace zivarar
