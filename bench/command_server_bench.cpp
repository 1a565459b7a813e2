// The command server under load and what it costs in memory:
//   1. 50 clients (25 per address), each on its own kept-alive connection, call GET /api/v1/gate/ping
//      for 10 s: requests, errors, throughput, latency p50/p99/max;
//   2. the same while a hostile host (70 connections from 127.0.0.3, beyond its cap of
//      32, reopened as soon as they are closed) trickles one header line every 3 s into each connection and
//      never finishes a request (goal for both: 0 errors, p99 under 50 ms);
//   3. resident memory the server adds: started and idle, while the 50 clients are
//      served, once they are closed, and with every connection slot taken by a
//      kept-alive connection that has served a ping (from several addresses, as the
//      per-address cap asks), with the threads and the cost of one connection (goals:
//      under 1 MiB idle; the threads no more than with none, the poll pool's two and
//      the deadline watch).
// The clients run in a child process so that only the server's memory is counted.
// Run from a Release build: ./command_server_bench [seconds] [clients]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/command_server.h"
#include "command_client.h"
#include "base/logger.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

long RssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// A TCP connection to port from the loopback address from.
int ConnectFrom(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The hostile host: count connections from 127.0.0.3, each trickling a header line
// every 3 s and reopened once the server closes it, until stop.
void Hostile(int port, int count, const std::atomic<bool>& stop, long& refused, long& deadlineClosed) {
  struct Slot {
    int fd = -1;
    Steady::time_point opened, lastLine;
    int lines = 0;
  };
  std::vector<Slot> slots(count);
  auto open = [&](Slot& s) {
    s.fd = ConnectFrom(port, "127.0.0.3");
    s.opened = s.lastLine = Steady::now();
    s.lines = 1;
    const char first[] = "POST /api/v1/gate/set_state HTTP/1.1\r\n";
    if (s.fd >= 0) ::send(s.fd, first, sizeof first - 1, MSG_NOSIGNAL);
  };
  for (Slot& s : slots) open(s);
  while (!stop.load()) {
    std::vector<pollfd> fds;
    for (Slot& s : slots) fds.push_back(pollfd{s.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    const auto now = Steady::now();
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      bool gone = s.fd < 0;
      if (!gone && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char b[256];
        const ssize_t n = ::recv(s.fd, b, sizeof b, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ++(s.lines < 2 ? refused : deadlineClosed);
          ::close(s.fd);
          gone = true;
        }
      } else if (!gone && now - s.lastLine >= 3s) {
        const std::string line = "X-Slow-" + std::to_string(s.lines) + ": 1\r\n";
        ::send(s.fd, line.data(), line.size(), MSG_NOSIGNAL);
        s.lastLine = now;
        ++s.lines;
      }
      if (gone) open(s);
    }
  }
  for (Slot& s : slots) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

// The load: clients threads, each looping on ping over one connection until the end,
// with hostile connections from another host when asked.
int RunClients(const std::string& addr, int seconds, int clients, int hostile) {
  std::atomic<bool> stop{false};
  long refused = 0, deadlineClosed = 0;
  std::thread bad;
  if (hostile > 0) {
    const int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
    bad = std::thread([&] { Hostile(port, hostile, stop, refused, deadlineClosed); });
    std::this_thread::sleep_for(500ms);  // the hostile host takes its share first
  }
  std::vector<std::vector<double>> lat(clients);
  std::atomic<long> errors{0};
  const auto end = Steady::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // A site's clients come from several hosts: 25 per address, within its cap.
      zivarar::sim::CommandConnection conn(addr, std::chrono::seconds(5), "127.0.1." + std::to_string(1 + i / 25));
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
  stop = true;
  if (bad.joinable()) bad.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  std::printf("%d clients on ping for %d s%s: %zu requests (%.0f/s), %ld errors\n", clients, seconds,
              hostile > 0 ? (", " + std::to_string(hostile) + " hostile connections from 127.0.0.3").c_str() : "",
              all.size(), all.size() / static_cast<double>(seconds), errors.load());
  std::printf("  latency p50 %.0f us  p99 %.0f us  max %.0f us  (goal: p99 under 50 ms)\n", at(0.5), at(0.99),
              all.empty() ? 0.0 : all.back());
  if (hostile > 0) {
    std::printf("  hostile host: %ld connections refused at the per-address cap, %ld closed by the request deadline\n",
                refused, deadlineClosed);
  }
  std::fflush(stdout);
  return errors.load() == 0 ? 0 : 1;
}

// Takes every connection slot: count kept-alive connections, per of them from each
// address 127.0.0.10, .11, ..., each after one ping. Writes a byte to ready once they
// are all open, then holds them until a byte arrives on release.
int HoldAll(int port, int count, int per, int ready, int release) {
  std::vector<int> fds;
  int failed = 0;
  const std::string ping = "GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i / per);
    int fd = ConnectFrom(port, from.c_str());
    if (fd < 0 || ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size())) {
      ++failed;
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  for (int fd : fds) {
    char b[512];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, b, sizeof b, 0) <= 0 || std::strncmp(b, "HTTP/1.1 200", 12) != 0) ++failed;
  }
  char c = static_cast<char>(failed > 0 ? 1 : 0);
  (void)!::write(ready, &c, 1);
  (void)!::read(release, &c, 1);
  for (int fd : fds) ::close(fd);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zivarar;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  // Every slot taken needs 1,024 descriptors on each side (the clients are a child).
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(4096, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Log lines go nowhere: the timings are of the server, not of the terminal.
  logger::SetConsoleSinkForTest([](std::string_view) {});

  malloc_trim(0);
  const long before = RssKiB();
  const api::ServerLimits limits;
  api::ApiServer server(limits);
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
  int failures = 0;

  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) ::_exit(RunClients(addr, seconds, clients, 0));
  // Resident memory while the clients are served, at the middle of the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
  const long loaded = RssKiB();
  int status = 0;
  ::waitpid(child, &status, 0);
  failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  child = ::fork();
  if (child == 0) ::_exit(RunClients(addr, seconds, clients, 70));
  ::waitpid(child, &status, 0);
  failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The connections are closed (the hostile ones too: at the latest by the deadline);
  // their threads end.
  std::this_thread::sleep_for(limits.requestDeadline + std::chrono::seconds(1));
  malloc_trim(0);
  const long after = RssKiB();
  std::printf("resident memory added by the server: idle %+ld KiB, with %d connections %+ld KiB, "
              "after they closed %+ld KiB (process %ld KiB before the server)\n",
              idle - before, clients, loaded - before, after - before, before);

  // Every slot taken.
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return 1;
  std::fflush(stdout);
  child = ::fork();
  if (child == 0) {
    ::_exit(HoldAll(server.port(), static_cast<int>(limits.maxConnections),
                    static_cast<int>(limits.maxConnectionsPerAddress), ready[1], release[0]));
  }
  char c = 1;
  if (::read(ready[0], &c, 1) != 1) c = 1;
  const long full = RssKiB();
  const int threads = Threads();
  (void)!::write(release[1], &c, 1);
  ::waitpid(child, &status, 0);
  failures += c != 0 || !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::printf("every slot taken: %u kept-alive connections (at most %u per address), %d threads, resident "
              "memory added %+ld KiB: %.1f KiB per connection%s\n",
              limits.maxConnections, limits.maxConnectionsPerAddress, threads, full - before,
              static_cast<double>(full - idle) / limits.maxConnections, c != 0 ? " (some connections failed)" : "");
  server.Shutdown();
  return failures == 0 ? 0 : 1;
}
