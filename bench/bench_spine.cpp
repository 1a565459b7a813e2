// Costs of the spine: one logger line to the console and to the daily file, and the
// controller's start-up in the virtual lane (time to "Get parameter success" and the
// resident memory once started).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "lane.h"
#include "base/logger.h"

namespace {

using namespace std::chrono_literals;
using zivarar::logger::LoggerSync;

// Console lines written to /dev/null through the console writer's sink.
void BM_LoggerLineConsole(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  zivarar::logger::SetConsoleSinkForTest([fd](std::string_view s) {
    ssize_t n = ::write(fd, s.data(), s.size());
    benchmark::DoNotOptimize(n);
  });
  LoggerSync log("CONTROL", true);
  log.SetDefaultStyle();
  int64_t i = 0;
  for (auto _ : state) log.Infof("Pin Loop1: %d", ++i);
  zivarar::logger::SetConsoleSinkForTest(nullptr);
  ::close(fd);
}
BENCHMARK(BM_LoggerLineConsole);

// The same line also appended to the gate's daily file (console to /dev/null).
void BM_LoggerLineFile(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  zivarar::logger::SetConsoleSinkForTest([fd](std::string_view s) {
    ssize_t n = ::write(fd, s.data(), s.size());
    benchmark::DoNotOptimize(n);
  });
  char tmpl[] = "/tmp/zivarar-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    LoggerSync log("CONTROL", true);
    log.SetDefaultStyle();
    log.SetWriteFilesEnable(dir, "G01");
    int64_t i = 0;
    for (auto _ : state) log.Infof("Pin Loop1: %d", ++i);
  }
  zivarar::logger::SetConsoleSinkForTest(nullptr);
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoggerLineFile);

// A "Name:   1234 kB" field of /proc/<pid>/status, in KiB.
int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Spawns the controller against a fresh virtual lane each iteration; reports the time
// from spawn to "Get parameter success" and the resident memory after the start-up lines.
void BM_Startup(benchmark::State& state) {
  double rss_sum = 0, anon_sum = 0;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zivarar::sim::LaneOptions o;
    o.binary = ZIVARAR_BINARY;
    zivarar::sim::VirtualLane lane(o);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    if (!lane.StartController() || !lane.WaitForOutput("Get parameter success", 10s)) {
      state.SkipWithError("controller did not start");
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.PauseTiming();
    lane.WaitForOutput("LogCSVService initialized", 10s);
    std::this_thread::sleep_for(100ms);  // let start-up settle before sampling memory
    rss_sum += static_cast<double>(StatusKiB(lane.pid(), "VmRSS"));
    // The private part; the rest of VmRSS is shared library pages.
    anon_sum += static_cast<double>(StatusKiB(lane.pid(), "RssAnon"));
    ++n;
    lane.Kill();
    state.ResumeTiming();
  }
  if (n > 0) {
    state.counters["VmRSS_KiB"] = rss_sum / static_cast<double>(n);
    state.counters["RssAnon_KiB"] = anon_sum / static_cast<double>(n);
  }
}
BENCHMARK(BM_Startup)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
