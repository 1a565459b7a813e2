// Runner of the virtual lane: starts the fake peers and the real controller, shows what
// happens, and stops after a while (or on Ctrl-C).
//
//   zivarar-sim [--binary PATH] [--seconds N] [--exit-lane] [--keep] [--lock] [--no-demo]
//
// The field demo: a vehicle arrives on loop 1 and presses the ticket button, the barrier
// is lifted by hand, the vehicle drives through, the barrier is pushed down, a second
// vehicle arrives and backs away; with --lock the lane starts in the lock state and
// the open relay pulses at start-up.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "lane.h"

namespace {
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
  using namespace zivarar::sim;
  LaneOptions opts;
  opts.echo = true;
  int seconds = 25;
  bool lock = false;
  bool demo = true;
  opts.binary = (std::filesystem::path(argv[0]).parent_path() / "zivarar").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) opts.binary = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--exit-lane") opts.exit_lane = true;
    else if (a == "--keep") opts.keep_workdir = true;
    else if (a == "--lock") lock = true;
    else if (a == "--no-demo") demo = false;
    else {
      std::fprintf(stderr, "usage: zivarar-sim [--binary PATH] [--seconds N] [--exit-lane] [--keep] [--lock] [--no-demo]\n");
      return 2;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  VirtualLane lane(opts);
  auto show = [](const char* who) {
    return [who](const RecordedRequest& r) {
      std::string line = std::string("[sim ") + who + "] " + r.method + " " + r.path;
      if (!r.query.empty()) line += "?" + r.query;
      if (!r.form.empty()) {
        line += "  {";
        bool first = true;
        for (const auto& [k, v] : r.form) {
          if (k == "password") continue;
          line += (first ? "" : ", ") + k + "=" + v;
          first = false;
        }
        line += "}";
      } else if (!r.body.empty() && r.body.size() < 400) {
        line += "  " + r.body;
      }
      std::printf("\x1b[36m%s\x1b[0m\n", line.c_str());
      std::fflush(stdout);
    };
  };
  lane.cloud.OnRequest(show("cloud"));
  lane.display.OnRequest([inner = show("display")](const RecordedRequest& r) {
    if (r.path != "/sim/screen") inner(r);
  });
  lane.bridge.OnRequest(show("bridge"));
  lane.field().OnEvent([](const std::string& line) {
    std::printf("\x1b[33m%s\x1b[0m\n", line.c_str());
    std::fflush(stdout);
  });
  if (lock) {
    auto gate = opts.exit_lane ? ExitLaneGate(opts.gate_id, lane.endpoints()) : EntryLaneGate(opts.gate_id, lane.endpoints());
    gate["property_list"]["gate_lock_state"] = "lock";
    lane.cloud.SetGates(nlohmann::json::array({gate}));
  }

  std::printf("[sim] working directory %s\n[sim] cloud %s, display %s, bridge %s, command server %s\n",
              lane.workdir().c_str(), lane.cloud.url().c_str(), lane.display.url().c_str(),
              lane.bridge.url().c_str(), lane.endpoints().webserver_addr.c_str());
  std::printf("[sim] what the driver sees: %s (refreshes every second)\n", lane.display.PageUrl().c_str());
  std::printf("[sim] what the driver hears is written to %s\n", lane.AudioOutPath().c_str());
  std::fflush(stdout);
  if (!lane.StartController()) {
    std::fprintf(stderr, "[sim] cannot start %s\n", opts.binary.c_str());
    return 1;
  }
  std::jthread demo_thread;
  if (demo) {
    demo_thread = std::jthread([&lane](std::stop_token st) {
      auto say = [](const char* text) {
        std::printf("\x1b[1m[sim] %s\x1b[0m\n", text);
        std::fflush(stdout);
      };
      auto pause = [&st](int ms) {
        for (int i = 0; i < ms / 50 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !st.stop_requested();
      };
      if (!lane.WaitForOutput("Gate Lock State:", std::chrono::seconds(15)) || !pause(1500)) return;
      say("a vehicle arrives on loop 1");
      lane.field().VehicleArrive();
      if (!pause(1500)) return;
      say("the driver presses the ticket button");
      lane.field().PressTicket();
      if (!pause(1500)) return;
      say("the barrier is lifted by hand");
      lane.field().ForceBarrierUp();
      if (!pause(2500)) return;
      say("the vehicle drives through");
      lane.field().VehicleDriveThrough();
      if (!pause(2500)) return;
      say("the barrier is pushed down by hand");
      lane.field().ForceBarrierDown();
      if (!pause(2500)) return;
      say("a second vehicle arrives and backs away");
      lane.field().VehicleArrive();
      if (!pause(1500)) return;
      lane.field().VehicleBackAway();
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    if (auto st = lane.WaitExit(std::chrono::milliseconds(200))) {
      std::printf("[sim] controller exited with status %d\n", *st);
      return *st;
    }
  }
  std::printf("[sim] stopping the controller\n");
  lane.Kill();
  return 0;
}
