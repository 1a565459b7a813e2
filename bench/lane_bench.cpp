// Entry-lane latencies of the real controller in the virtual lane, over whole vehicle
// cycles:
//  - loop 1 edge → LPR request at the cloud, less the configured LPR delay (the GPIO
//    poll tick of 100 ms is part of it: expected under 100 ms + 5 ms);
//  - gate-in answer sent by the cloud → ticket job at the printer → open relay on
//    (expected under 50 ms plus the print job).
// The relay is seen through the field model's 5 ms steps.
//
//   lane_bench [cycles]    (default 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lane.h"
#include "latency_report.h"

namespace {

using namespace zivarar::sim;
using zivarar::bench::Ms;
using zivarar::bench::Report;
using zivarar::bench::WaitUntil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLprDelayMs = 100;

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  o.properties["check_lpr_delay"] = std::to_string(kLprDelayMs);
  VirtualLane lane(o);

  std::mutex mu;
  std::vector<Clock::time_point> gate_in_answers;
  lane.cloud.Route("POST", kGateInPath, [&](const RecordedRequest&) {
    Reply r = CloudReply(200, DefaultGateInOutcome().Data());
    std::lock_guard<std::mutex> lk(mu);
    gate_in_answers.push_back(Clock::now());
    return r;
  });

  if (!lane.StartController() || !lane.display.WaitForScreen("standby", std::chrono::seconds(20)) ||
      !lane.WaitInputsWatched(std::chrono::seconds(20))) {
    std::fprintf(stderr, "controller did not come up\n%s", lane.Output().c_str());
    return 1;
  }

  std::vector<double> to_lpr, to_job, to_relay, job_to_relay;
  for (int i = 0; i < cycles; ++i) {
    const size_t checks = lane.cloud.CountTo(kCheckLprInPath);
    const size_t jobs = lane.printer().JobCount();
    const size_t alerts = lane.display.Screens().size();
    const auto edge = Clock::now();
    lane.field().VehicleArrive();
    if (!lane.cloud.WaitForCount(kCheckLprInPath, checks + 1, std::chrono::seconds(5))) {
      std::fprintf(stderr, "cycle %d: no LPR check\n%s", i, lane.Output().c_str());
      return 1;
    }
    to_lpr.push_back(Ms(lane.cloud.RequestsTo(kCheckLprInPath).back().at - edge) - kLprDelayMs);
    auto outcome_shown = [&] {
      auto screens = lane.display.Screens();
      for (size_t k = alerts; k < screens.size(); ++k) {
        if (screens[k].kind == "alert") return true;
      }
      return false;
    };
    if (!WaitUntil(outcome_shown, milliseconds(5000))) {
      std::fprintf(stderr, "cycle %d: no outcome screen\n", i);
      return 1;
    }

    lane.field().PressTicket();
    Clock::time_point job_at, relay_at;
    bool ok = WaitUntil([&] { return lane.printer().JobCount() > jobs; }, milliseconds(5000), &job_at) &&
              WaitUntil([&] { return lane.field().Relay(1); }, milliseconds(5000), &relay_at);
    if (!ok) {
      std::fprintf(stderr, "cycle %d: no ticket or no open relay\n%s", i, lane.Output().c_str());
      return 1;
    }
    Clock::time_point answered;
    {
      std::lock_guard<std::mutex> lk(mu);
      answered = gate_in_answers.back();
    }
    to_job.push_back(Ms(job_at - answered));
    to_relay.push_back(Ms(relay_at - answered));
    job_to_relay.push_back(Ms(relay_at - job_at));

    if (!WaitUntil([&] { return lane.field().BarrierUp(); }, milliseconds(5000))) return 1;
    lane.field().VehicleDriveThrough();
    if (!WaitUntil([&] { return lane.field().Pulses(2) > i; }, milliseconds(10000)) ||
        !WaitUntil([&] { return lane.field().BarrierDown(); }, milliseconds(5000)) ||
        !WaitUntil([&] { return lane.CountOutput("reset control.") > static_cast<size_t>(i); }, milliseconds(5000))) {
      std::fprintf(stderr, "cycle %d: the lane did not return to standby\n%s", i, lane.Output().c_str());
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(1200));  // outside the loop edge window
  }

  std::printf("entry-lane cycles: %d (LPR delay %d ms, GPIO tick 100 ms)\n", cycles, kLprDelayMs);
  Report("loop 1 edge -> LPR request, less LPR delay", to_lpr);
  Report("gate-in answer -> ticket job at printer", to_job);
  Report("ticket job at printer -> open relay", job_to_relay);
  Report("gate-in answer -> open relay", to_relay);
  return 0;
}
