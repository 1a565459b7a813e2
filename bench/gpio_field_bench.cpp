// Field I/O costs that need real time:
//  1. CPU share of the idle controller process of an entry and of an exit lane in the
//     virtual lane, from /proc/<pid>/stat over ~10 s, with the threads that spent it and
//     every thread it has by name;
//  2. delay from an input edge in the register file to the start of its handler.
// (The cycle monitor's share is bench/cycle_monitor_bench.)
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/gpio_handler.h"
#include "lane.h"
#include "base/logger.h"
#include "register_file.h"

using namespace zivarar;
using SClock = std::chrono::steady_clock;

namespace {

// utime + stime of a process (or of one of its threads: "<pid>/task/<tid>"), in clock ticks.
long ProcessTicks(const std::string& proc) {
  std::ifstream in("/proc/" + proc + "/stat");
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

// CPU ticks of each thread of a process, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, long>> ThreadTicks(pid_t pid) {
  std::map<std::string, std::pair<std::string, long>> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(task)) {
    const std::string tid = e.path().filename();
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[tid] = {name, ProcessTicks(std::to_string(pid) + "/task/" + tid)};
  }
  return out;
}

// The idle controller of an entry and of an exit lane (GPIO poller, scanner, card reader
// session, audio engine all running): its CPU share over 10 s, and the threads that
// spent it.
void IdleProcessShare(bool exitLane) {
  sim::LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  o.exit_lane = exitLane;
  sim::VirtualLane lane(o);
  const char* kind = exitLane ? "exit" : "entry";
  if (!lane.StartController() || !lane.WaitInputsWatched(std::chrono::seconds(20))) {
    std::printf("idle %s lane: controller did not start\n", kind);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up settle
  const long hz = sysconf(_SC_CLK_TCK);
  const std::string pid = std::to_string(lane.pid());
  auto threads0 = ThreadTicks(lane.pid());
  long t0 = ProcessTicks(pid);
  auto w0 = SClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  long t1 = ProcessTicks(pid);
  auto threads1 = ThreadTicks(lane.pid());
  double wall = std::chrono::duration<double>(SClock::now() - w0).count();
  double cpu = static_cast<double>(t1 - t0) / static_cast<double>(hz);
  std::printf("idle %s lane controller: %.3f s CPU in %.1f s = %.3f %% of a core (target <= 0.5 %%)\n", kind, cpu,
              wall, 100.0 * cpu / wall);
  std::map<std::string, int> names;
  for (const auto& [tid, t] : threads1) ++names[t.first];
  std::string list;
  for (const auto& [name, n] : names) list += " " + name + (n > 1 ? " x" + std::to_string(n) : "");
  std::printf("  %zu threads:%s\n", threads1.size(), list.c_str());
  std::vector<std::pair<long, std::string>> busy;
  for (const auto& [tid, after] : threads1) {
    auto before = threads0.find(tid);
    long spent = after.second - (before != threads0.end() ? before->second.second : 0);
    if (spent > 0) busy.emplace_back(spent, after.first);
  }
  std::sort(busy.rbegin(), busy.rend());
  for (const auto& [ticks, name] : busy) {
    std::printf("  %-16s %.3f %% of a core\n", name.c_str(), 100.0 * ticks / hz / wall);
  }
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
  IdleProcessShare(false);
  IdleProcessShare(true);
  EdgeToHandlerDelay();
  return 0;
}
