// The lane's executor: steps run one at a time in the order posted, from any number of
// threads; timers run on the same thread in the order they fall due and can be
// cancelled; a stop drops what still waits.
#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zivarar {
namespace {

using namespace std::chrono_literals;

TEST(Executor, StepsFromManyThreadsRunOneAtATimeInTheirOrder) {
  Executor ex("test-exec");
  std::vector<std::pair<int, int>> seen;  // touched only by the steps: no lock
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ex.Post([&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen.emplace_back(t, i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(ex.WaitIdle(30s));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 800u);
  std::vector<int> next(4, 0);
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++) << "poster " << t << " out of order";
}

TEST(Executor, TimersRunInDueOrderOnTheExecutorAndCancelledOnesNever) {
  Executor ex("test-exec");
  std::vector<std::string> seen;
  std::atomic<bool> onExecutor{true};
  auto add = [&](const char* s) {
    return [&, s] {
      if (!ex.OnExecutor()) onExecutor = false;
      seen.push_back(s);
    };
  };
  ex.After(300ms, add("c"));
  const Executor::TimerId dropped = ex.After(100ms, add("dropped"));
  ex.After(150ms, add("b"));
  ex.After(0ms, add("a"));
  ex.Cancel(dropped);
  ex.Cancel(12345);  // unknown: nothing
  std::atomic<bool> done{false};
  ex.After(400ms, [&] { done = true; });
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done);
  ASSERT_TRUE(ex.WaitIdle(30s));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(onExecutor);
  EXPECT_FALSE(ex.OnExecutor());
}

// A step may set a timer from inside; a timer set while the thread waits for a later
// one still runs at its own time.
TEST(Executor, ATimerSetWhileWaitingForALaterOneRunsFirst) {
  Executor ex("test-exec");
  std::vector<std::string> seen;
  ex.After(1h, [&] { seen.push_back("far"); });
  std::this_thread::sleep_for(20ms);  // the thread is in its wait
  std::atomic<bool> done{false};
  ex.Post([&] { ex.After(0ms, [&] { seen.push_back("near"); done = true; }); });
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done);
  ASSERT_TRUE(ex.WaitIdle(30s));
  EXPECT_EQ(seen, (std::vector<std::string>{"near"}));
}

TEST(Executor, StopEndsTheRunningStepAndDropsTheRest) {
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  {
    Executor ex("test-exec");
    ex.Post([&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      ++ran;
    });
    for (int i = 0; i < 100; ++i) ex.Post([&] { ++ran; });
    ex.After(0ms, [&] { ++ran; });
    while (!started) std::this_thread::sleep_for(1ms);
    ex.Stop();
    EXPECT_EQ(ran.load(), 1);
    ex.Post([&] { ++ran; });  // after the stop: ignored
    EXPECT_EQ(ex.After(0ms, [&] { ++ran; }), 0u);
    EXPECT_TRUE(ex.WaitIdle(0ms));
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace zivarar
