// What the lane latency programs share: waiting for a condition with the moment it held,
// and one summary line per measured latency.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace zivarar::bench {

inline double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Polls pred every 200 us until it holds (its moment in *when) or the time is up.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point* when = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) {
      if (when) *when = std::chrono::steady_clock::now();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// "what  n=.. min .. median .. mean .. max .. ms".
inline void Report(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-52s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  std::printf("%-52s n=%zu min %.2f  median %.2f  mean %.2f  max %.2f ms\n", what, v.size(), v.front(),
              v[v.size() / 2], sum / static_cast<double>(v.size()), v.back());
}

}  // namespace zivarar::bench
