// Resident memory of the real controller in the virtual lane: idle, right after a burst
// of command-server load (50 keep-alive clients, 200 requests each, each on a thread of
// the server), and 35 s later, once the periodic trim has given freed memory back.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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
