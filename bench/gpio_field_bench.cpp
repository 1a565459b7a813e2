// Field I/O costs that need real time:
//  1. CPU share of the idle controller process (the GPIO poller running) in the
//     virtual lane, from /proc/<pid>/stat over ~10 s;
//  2. delay from an input edge in the register file to the start of its handler.
// (The cycle monitor's share is bench/cycle_monitor_bench.)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpio/gpio_handler.h"
#include "lane.h"
#include "logger/sync.h"
#include "register_file.h"

using namespace zivarar;
using SClock = std::chrono::steady_clock;

namespace {

// utime + stime of a process, in clock ticks.
long ProcessTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

void IdleProcessShare() {
  sim::LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  sim::VirtualLane lane(o);
  if (!lane.StartController() || !lane.WaitInputsWatched(std::chrono::seconds(20))) {
    std::printf("idle process: controller did not start\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up settle
  const long hz = sysconf(_SC_CLK_TCK);
  long t0 = ProcessTicks(lane.pid());
  auto w0 = SClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  long t1 = ProcessTicks(lane.pid());
  double wall = std::chrono::duration<double>(SClock::now() - w0).count();
  double cpu = static_cast<double>(t1 - t0) / static_cast<double>(hz);
  std::printf("idle controller (GPIO poller running): %.3f s CPU in %.1f s = %.3f %% of a core (target < 0.5 %%)\n",
              cpu, wall, 100.0 * cpu / wall);
}

void EdgeToHandlerDelay() {
  logger::SetConsoleSinkForTest([](std::string_view) {});
  sim::RegisterFile file("/tmp/zivarar-bench-edge.mem");
  auto regs = gpio::Registers::MapFile(file.path());
  api::Pinout p;
  p.Loop1 = 17, p.Loop2 = 27, p.LimitUp = 22, p.LimitDown = 23, p.Relay1 = 5, p.Relay2 = 6, p.Relay3 = 13,
  p.Relay4 = 19, p.Relay5 = 26, p.Emergency = 24, p.Ticket = 25, p.Loop2DebouncingTime = 500;
  auto h = gpio::GpioHandler::NewGpioHandlerWith(p, regs.value());
  std::atomic<long> started_ns{0};
  auto mark = [&] { started_ns = SClock::now().time_since_epoch().count(); };
  h->onLoop1FallHandler = mark;
  h->onLoop1RiseHandler = mark;
  h->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase(0, 99);
  std::vector<double> delays;
  std::vector<double> spawn;  // from the sample seen to the handler start
  bool active = false;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + phase(rng)));
    started_ns = 0;
    active = !active;
    auto edge = SClock::now();
    file.SetActive(17, active);
    SClock::time_point sampled{};
    while (started_ns.load() == 0 && SClock::now() - edge < std::chrono::seconds(1)) {
      if (sampled == SClock::time_point{} && h->value.loop1.load() == active) sampled = SClock::now();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (started_ns.load() == 0) continue;
    delays.push_back((started_ns.load() - edge.time_since_epoch().count()) / 1e6);
    if (sampled != SClock::time_point{}) {
      spawn.push_back((started_ns.load() - sampled.time_since_epoch().count()) / 1e6);
    }
  }
  h->Stop();
  logger::SetConsoleSinkForTest(nullptr);
  if (delays.empty()) {
    std::printf("edge to handler: no handler start seen\n");
    return;
  }
  std::sort(delays.begin(), delays.end());
  double sum = 0;
  for (double d : delays) sum += d;
  std::printf("edge to handler start (%zu edges): min %.2f ms, mean %.2f ms, max %.2f ms (target <= 101 ms)\n",
              delays.size(), delays.front(), sum / delays.size(), delays.back());
  if (!spawn.empty()) {
    std::sort(spawn.begin(), spawn.end());
    std::printf("  of which sample to handler start: max %.2f ms (the rest is waiting for the next 100 ms tick)\n",
                spawn.back());
  }
}

}  // namespace

int main() {
  IdleProcessShare();
  EdgeToHandlerDelay();
  return 0;
}
