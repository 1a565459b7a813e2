// Cost of one GPIO polling tick when no input changed (six register reads, the edge
// and dispatch decisions), and the heap allocations it makes (expected: none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "devices/gpio_handler.h"
#include "base/logger.h"
#include "register_file.h"

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

// Replacing the global operator new makes the count cover the whole program, including library
// code linked in and array new, whose default form forwards here. Every thread adds to the same
// counter.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like running out of memory, so a zero-size request
  // takes one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zivarar;

api::Pinout Pins() {
  api::Pinout p;
  p.Loop1 = 17, p.Loop2 = 27, p.LimitUp = 22, p.LimitDown = 23, p.Relay1 = 5, p.Relay2 = 6, p.Relay3 = 13,
  p.Relay4 = 19, p.Relay5 = 26, p.Emergency = 24, p.Ticket = 25;
  p.Loop2DebouncingTime = 500, p.RelayOpenDuration = 300, p.RelayCloseDuration = 300;
  return p;
}

void BM_GpioTickNoEvent(benchmark::State& state) {
  logger::SetConsoleSinkForTest([](std::string_view) {});
  sim::RegisterFile file("/tmp/zivarar-bench-gpio.mem");
  auto regs = gpio::Registers::MapFile(file.path());
  auto h = gpio::GpioHandler::NewGpioHandlerWith(Pins(), regs.value());
  h->onLoop1FallHandler = [] {};
  file.SetActive(23, true);  // barrier down, a steady level
  auto now = gpio::SteadyClock::now();
  h->Begin(now);  // the first sample: the barrier down
  // Read after the setup, so that only allocations made from the loop onwards count.
  long before = g_allocs.load();
  for (auto _ : state) {
    // The same now goes into each call, so no time passes between ticks.
    benchmark::DoNotOptimize(h->Poll(now));
  }
  // An average: 500 allocations over 1000 iterations would show as 0.5.
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
  logger::SetConsoleSinkForTest(nullptr);
}
BENCHMARK(BM_GpioTickNoEvent);

void BM_DispatchDecisionNoEvent(benchmark::State& state) {
  gpio::Dispatcher d;
  auto now = gpio::SteadyClock::now();
  d.Begin(now, gpio::kAllEvents, gpio::Samples{});
  gpio::Samples s{true, false, false, false, false, true};
  // One untimed tick takes in s first, so each timed tick repeats the samples and time of the one
  // before.
  d.Tick(s, false, 500, now);
  long before = g_allocs.load();
  for (auto _ : state) {
    auto r = d.Tick(s, false, 500, now);
    benchmark::DoNotOptimize(r.count);
  }
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DispatchDecisionNoEvent);

}  // namespace

BENCHMARK_MAIN();
