// Resident memory of the real controller in the virtual lane: idle (with its breakdown by
// mapped file: the program, each library, anonymous memory; goal 18 MiB), right after a
// burst of command-server load (50 keep-alive clients, 200 requests each, each on a
// thread of the server), and 35 s later, once the periodic trim has given freed memory
// back.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command_client.h"
#include "lane.h"

using namespace zivarar;

namespace {

double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Resident memory by what is mapped: each file by its name, anonymous memory (heap,
// stacks, other anonymous mappings) as one entry.
void PrintBreakdown(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kib;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]"
      std::string path;
      size_t fields = 0, i = 0;
      while (i < line.size() && fields < 5) {
        while (i < line.size() && line[i] != ' ') ++i;
        while (i < line.size() && line[i] == ' ') ++i;
        ++fields;
      }
      path = line.substr(i);
      if (path.empty() || path[0] == '[') {
        name = "(anonymous: heap, stacks, other)";
      } else {
        name = path.substr(path.rfind('/') + 1);
      }
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) kib[name] += std::stol(line.substr(4));
  }
  std::vector<std::pair<long, std::string>> rows;
  long total = 0;
  for (const auto& [n, k] : kib) {
    total += k;
    rows.emplace_back(k, n);
  }
  std::sort(rows.rbegin(), rows.rend());
  std::printf("idle resident memory %.1f MiB (goal 18 MiB) over %zu mapped files and anonymous memory:\n",
              total / 1024.0, kib.size() - kib.count("(anonymous: heap, stacks, other)"));
  for (const auto& [k, n] : rows) {
    if (k >= 64) std::printf("  %7.2f MiB  %s\n", k / 1024.0, n.c_str());
  }
  bool gst = false;
  for (const auto& [n, k] : kib) gst = gst || n.find("gst") != std::string::npos || n.find("glib") != std::string::npos;
  std::printf("  (entries under 64 KiB left out; GStreamer/GLib mapped while idle: %s)\n", gst ? "yes" : "no");
}

}  // namespace

int main() {
  sim::LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  sim::VirtualLane lane(o);
  if (!lane.StartController() || !lane.WaitInputsWatched(std::chrono::seconds(20))) {
    std::printf("memory: controller did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle = RssMiB(lane.pid());
  PrintBreakdown(lane.pid());
  const std::string addr = lane.endpoints().webserver_addr;
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&addr] {
      sim::CommandConnection c(addr);
      for (int j = 0; j < 200; ++j) {
        c.Request("GET", j % 2 ? "/api/v1/gate/get_gate_state" : "/api/v1/gate/version");
      }
    });
  }
  for (auto& t : clients) t.join();
  const double burst = RssMiB(lane.pid());
  std::this_thread::sleep_for(std::chrono::seconds(35));
  const double later = RssMiB(lane.pid());
  std::printf("controller resident memory: idle %.1f MiB, after 10,000 requests from 50 clients %.1f MiB, "
              "35 s later %.1f MiB (%.1f MiB given back)\n",
              idle, burst, later, burst - later);
  return 0;
}
