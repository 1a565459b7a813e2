// The one thread of periodic jobs: jobs run in the order they fall due, a job added while
// the thread waits for a later one still runs at its own time, a run never overlaps the
// next of the same job, and the end stops a running job through its token.
#include "base/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zivarar {
namespace {

using namespace std::chrono_literals;

// What the jobs did, in order, and a wait for it to reach a length.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> runs;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    runs.push_back(s);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 30s, [&] { return runs.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lk(mu);
    return runs;
  }
};

TEST(PeriodicWork, JobsRunInTheOrderTheyFallDue) {
  Record r;
  PeriodicWork work;
  // Added latest first: the order of the runs is the order of the due times.
  work.Every("c", 1h, [&](std::stop_token) { r.Add("c"); }, 300ms);
  work.Every("b", 1h, [&](std::stop_token) { r.Add("b"); }, 150ms);
  work.Every("a", 1h, [&](std::stop_token) { r.Add("a"); }, 0ms);
  ASSERT_TRUE(r.WaitFor(3));
  EXPECT_EQ(r.Get(), (std::vector<std::string>{"a", "b", "c"}));
}

// The thread sleeps toward a job an hour away; one added now is not held up by it.
TEST(PeriodicWork, AJobAddedWhileWaitingRunsAtItsOwnTime) {
  Record r;
  PeriodicWork work;
  work.Every("far", 1h, [&](std::stop_token) { r.Add("far"); });
  std::this_thread::sleep_for(20ms);  // the thread is in its wait
  work.Every("near", 1h, [&](std::stop_token) { r.Add("near"); }, 0ms);
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.Get(), (std::vector<std::string>{"near"}));
}

// A slow run delays the others and its own next run, and never runs beside itself.
TEST(PeriodicWork, ARunNeverOverlapsAnother) {
  std::atomic<int> running{0}, most{0}, runs{0};
  PeriodicWork work;
  for (const char* name : {"slow", "quick"}) {
    work.Every(name, 1ms, [&](std::stop_token) {
      most = std::max(most.load(), ++running);
      std::this_thread::sleep_for(5ms);
      --running;
      ++runs;
    }, 0ms);
  }
  while (runs < 20) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(most.load(), 1);
}

// The end asks a running job to stop; one that waits on its token ends then.
TEST(PeriodicWork, TheEndStopsARunningJob) {
  std::atomic<bool> started{false}, stopped{false};
  {
    PeriodicWork work;
    work.Every("waits", 1h, [&](std::stop_token st) {
      started = true;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, st, [] { return false; });
      stopped = st.stop_requested();
    }, 0ms);
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace zivarar
