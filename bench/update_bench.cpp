// The own update on loopback: from the version file read to the new program swapped in
// place of "zivarar", for a 10 MiB program, and the peak memory the download adds
// (goal: streamed to disk, well under 1 MiB). The update server runs in a child process
// so that only the controller's side is measured.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/ota.h"
#include "fake_update.h"
#include "base/logger.h"

namespace {

using namespace zivarar;

std::string g_versionUrl;

// VmHWM or VmRSS of this process in KiB.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Resets VmHWM to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_OwnUpdate10MiB(benchmark::State& state) {
  long added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/zivarar-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/zivarar") << "running build";
    control::FirmwareUpdater fw(dir, {}, [] { return true; });
    ResetPeak();
    const long before = StatusKiB("VmRSS:");
    state.ResumeTiming();

    auto r = fw.firmwareUpdate(g_versionUrl);

    state.PauseTiming();
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    added = std::max(added, StatusKiB("VmHWM:") - before);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.counters["peak_added_KiB"] = static_cast<double>(added);
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}
BENCHMARK(BM_OwnUpdate10MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // The update server in a child process: it writes its version-file URL to the pipe and
  // serves until killed.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    sim::FakeUpdateServer server;
    server.PublishOwn("9.9.9", std::string(10 << 20, 'z'));
    const std::string url = server.url() + sim::kOwnVersionPath + "\n";
    (void)!::write(fds[1], url.data(), url.size());
    ::close(fds[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[256];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  if (n <= 1) return 1;
  g_versionUrl.assign(buf, static_cast<size_t>(n - 1));

  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logger::SetConsoleSinkForTest([devnull](std::string_view s) { (void)!::write(devnull, s.data(), s.size()); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  logger::SetConsoleSinkForTest(nullptr);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
