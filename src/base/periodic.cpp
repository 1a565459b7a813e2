#include "base/periodic.h"

#include "base/task.h"

namespace zivarar {

PeriodicWork::PeriodicWork()
    : own_(std::make_unique<Executor>("periodic-timer")), state_(std::make_shared<State>(*own_)) {}

PeriodicWork::PeriodicWork(Executor& timers) : state_(std::make_shared<State>(timers)) {}

PeriodicWork::~PeriodicWork() {
  std::jthread worker;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->stopped = true;
    for (Entry& e : state_->jobs) state_->timers.Cancel(e.timer);
    worker = std::move(state_->worker);
  }
  // The job that runs sees its token; the worker takes no other after it.
  if (worker.joinable()) {
    worker.request_stop();
    worker.join();
  }
}

void PeriodicWork::Every(const char* name, std::chrono::milliseconds period, Job job,
                         std::chrono::milliseconds first) {
  size_t i = 0;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->jobs.push_back({period, name, std::move(job)});
    i = state_->jobs.size() - 1;
  }
  Arm(state_, i, first);
}

void PeriodicWork::Arm(const std::shared_ptr<State>& s, size_t i, std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> lk(s->mu);
  if (s->stopped) return;
  s->jobs[i].timer = s->timers.After(after, [s, i] { Due(s, i); });
}

// On the timers' thread: the job joins the queue, and a worker starts if none runs.
void PeriodicWork::Due(const std::shared_ptr<State>& s, size_t i) {
  std::lock_guard<std::mutex> lk(s->mu);
  if (s->stopped) return;
  s->due.push_back(i);
  if (s->working) return;
  s->working = true;
  // The worker before has returned (it cleared working under the lock): this joins it.
  s->worker = std::jthread([s](std::stop_token st) { Work(s, st); });
}

void PeriodicWork::Work(const std::shared_ptr<State>& s, std::stop_token st) {
  SetThreadName("periodic");
  for (;;) {
    Entry* e = nullptr;
    size_t i = 0;
    {
      std::lock_guard<std::mutex> lk(s->mu);
      if (s->stopped || s->due.empty()) {
        s->working = false;
        return;
      }
      i = s->due.front();
      s->due.pop_front();
      e = &s->jobs[i];
    }
    SetThreadName(e->name);
    e->job(st);
    SetThreadName("periodic");
    Arm(s, i, e->period);
  }
}

}  // namespace zivarar
