// The command server under load and what it costs in memory:
//   1. 50 clients, each on its own kept-alive connection, call GET /api/v1/gate/ping
//      for 10 s: requests, errors, throughput, latency p50/p99/max (goal: 0 errors,
//      p99 under 5 ms on loopback);
//   2. resident memory the server adds: started and idle, while 50 connections are
//      served, and once they are closed (goal: under 1 MiB idle).
// The clients run in a child process so that only the server's memory is counted.
// Run from a Release build: ./command_server_bench [seconds] [clients]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "command_client.h"
#include "logger/sync.h"

namespace {

using Steady = std::chrono::steady_clock;

long RssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// The load: clients threads, each looping on ping over one connection until the end.
int RunClients(const std::string& addr, int seconds, int clients) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<long> errors{0};
  const auto end = Steady::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      zivarar::sim::CommandConnection conn(addr, std::chrono::seconds(5));
      lat[i].reserve(200000);
      while (Steady::now() < end) {
        auto t0 = Steady::now();
        auto r = conn.Request("GET", "/api/v1/gate/ping");
        auto t1 = Steady::now();
        if (r.status != 200 || r.body != R"({"status":true,"message":"success"})") {
          errors.fetch_add(1);
          continue;
        }
        lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  std::printf("%d clients on ping for %d s: %zu requests (%.0f/s), %ld errors\n", clients, seconds, all.size(),
              all.size() / static_cast<double>(seconds), errors.load());
  std::printf("  latency p50 %.0f us  p99 %.0f us  max %.0f us\n", at(0.5), at(0.99), all.empty() ? 0.0 : all.back());
  std::fflush(stdout);
  return errors.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zivarar;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  // Log lines go nowhere: the timings are of the server, not of the terminal.
  logger::SetConsoleSinkForTest([](std::string_view) {});

  malloc_trim(0);
  const long before = RssKiB();
  api::ApiServer server;
  if (Error err = server.Start("127.0.0.1:0")) {
    std::fprintf(stderr, "cannot start: %s\n", err.text().c_str());
    return 1;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(server.port());
  if (!sim::WaitForCommandServer(addr, std::chrono::seconds(5))) {
    std::fprintf(stderr, "server does not answer\n");
    return 1;
  }
  malloc_trim(0);
  const long idle = RssKiB();

  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) ::_exit(RunClients(addr, seconds, clients));
  // Resident memory while the clients are served, at the middle of the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
  const long loaded = RssKiB();
  int status = 0;
  ::waitpid(child, &status, 0);
  // The connections are closed; their threads end.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  malloc_trim(0);
  const long after = RssKiB();
  std::printf("resident memory added by the server: idle %+ld KiB, with %d connections %+ld KiB, "
              "after they closed %+ld KiB (process %ld KiB before the server)\n",
              idle - before, clients, loaded - before, after - before, before);
  server.Shutdown();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
