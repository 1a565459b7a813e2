// Exit-lane latencies of the real controller in the virtual lane, over whole vehicle
// cycles paid by card, with the reader emulator answering every command in 30 ms:
//  - from the card put on the reader (the tap) to: the first reader command after it,
//    the rate request at the cloud, the deduct command at the reader, the gate-out at
//    the cloud, and the open relay (goal: tap -> gate-out under 2 s median);
//  - card read by the session -> rate request at the cloud;
//  - the controller has the reader's deduct record ("deduct analysis:" in its log) ->
//    open relay on (goal: under 50 ms plus the cloud round trip of the gate-out, which
//    is shown beside it, and the settlement row's sync);
//  - the deduct command at the reader -> open relay on (the reader's answer included).
// Each tap falls at a random point of the session's pass (a fixed seed: the same points
// in every run), so the wait for the next pass is spread as a driver's would be.
// The relay is seen through the field model's 5 ms steps.
//
//   exit_lane_bench [cycles]    (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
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
using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;
using std::chrono::milliseconds;

// The local time of the last log line holding needle ("[YYYY-MM-DD HH:MM:SS.mmm] ...").
bool LogTime(const std::string& out, const std::string& needle, System::time_point* at) {
  size_t pos = out.rfind(needle);
  if (pos == std::string::npos) return false;
  const size_t line = out.rfind('\n', pos);
  const size_t open = out.find("[2", line == std::string::npos ? 0 : line + 1);
  if (open == std::string::npos || open > pos) return false;
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(out.c_str() + open, "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  *at = System::from_time_t(std::mktime(&tm)) + milliseconds(ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  o.exit_lane = true;
  o.properties["check_lpr_delay"] = "100";
  VirtualLane lane(o);

  if (!lane.StartController() || !lane.display.WaitForScreen("standby", std::chrono::seconds(20)) ||
      !lane.scanner().WaitForHost(milliseconds(5000))) {
    std::fprintf(stderr, "controller did not come up\n%s", lane.Output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(milliseconds(1200));
  lane.reader().SetAnswerDelay(milliseconds(30));

  std::mt19937 rng(34);  // the same taps in every run
  std::uniform_int_distribution<int> phase(0, 499);
  std::vector<double> tap_to_command, tap_to_deduct, tap_to_gate_out, tap_to_relay;
  std::vector<double> tap_to_rate, read_to_rate, record_to_relay, command_to_relay, gate_out_round_trip;
  for (int i = 0; i < cycles; ++i) {
    const size_t checks = lane.cloud.CountTo(kCheckLprOutPath);
    const size_t alerts = lane.display.Screens().size();
    lane.field().VehicleArrive();
    if (!lane.cloud.WaitForCount(kCheckLprOutPath, checks + 1, std::chrono::seconds(5)) ||
        !WaitUntil(
            [&] {
              auto screens = lane.display.Screens();
              for (size_t k = alerts; k < screens.size(); ++k) {
                if (screens[k].kind == "alert") return true;
              }
              return false;
            },
            milliseconds(5000))) {
      std::fprintf(stderr, "cycle %d: plate not read\n%s", i, lane.Output().c_str());
      return 1;
    }

    // The tap falls at a random point of the session's 500 ms pass, as a driver's does:
    // the cycle's own waits would otherwise put every tap at about the same point, and
    // the wait for the next pass (0 to 500 ms) would be the same in every cycle.
    std::this_thread::sleep_for(milliseconds(phase(rng)));
    const std::string card = "60329812345678" + std::to_string(10 + i);
    const size_t rates = lane.cloud.CountTo(kParkingRatePath);
    const size_t commands = lane.reader().Received().size();
    const auto tapped = Steady::now();
    const auto tapped_sys = System::now();
    lane.reader().PutCard({2, card, 20000});
    Steady::time_point relay_at;
    const bool ok = lane.cloud.WaitForCount(kParkingRatePath, rates + 1, std::chrono::seconds(5)) &&
                    WaitUntil([&] { return lane.field().Relay(1); }, milliseconds(20000), &relay_at);
    if (!ok) {
      std::fprintf(stderr, "cycle %d: no rate request or no open relay\n%s", i, lane.Output().c_str());
      return 1;
    }
    const auto relay_sys = System::now() - (Steady::now() - relay_at);
    const Steady::time_point rate_at = lane.cloud.RequestsTo(kParkingRatePath).back().at;
    tap_to_rate.push_back(Ms(rate_at - tapped));
    tap_to_relay.push_back(Ms(relay_at - tapped));
    {
      auto received = lane.reader().Received();
      for (size_t k = commands; k < received.size(); ++k) {
        if (received[k].at < tapped_sys) continue;
        if (tap_to_command.size() < static_cast<size_t>(i + 1)) tap_to_command.push_back(Ms(received[k].at - tapped_sys));
        if (received[k].cmd == static_cast<uint8_t>(StiCmd::kDeduct)) {
          tap_to_deduct.push_back(Ms(received[k].at - tapped_sys));
          break;
        }
      }
    }
    System::time_point read_at;
    if (LogTime(lane.Output(), "Detected type: ", &read_at)) {
      read_to_rate.push_back(Ms((System::now() - (Steady::now() - rate_at)) - read_at));
    }
    System::time_point record_at;
    if (LogTime(lane.Output(), "deduct analysis:", &record_at)) record_to_relay.push_back(Ms(relay_sys - record_at));
    auto received = lane.reader().Received();
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (it->cmd == static_cast<uint8_t>(StiCmd::kDeduct)) {
        command_to_relay.push_back(Ms(relay_sys - it->at));
        break;
      }
    }
    // The client's own measure of the gate-out request ("gate out latency: N ms").
    const std::string out = lane.Output();
    const size_t at = out.rfind("gate out latency: ");
    if (at != std::string::npos) gate_out_round_trip.push_back(std::atof(out.c_str() + at + 18));

    if (!lane.cloud.WaitForCount(kGateOutPath, static_cast<size_t>(i + 1), std::chrono::seconds(5))) {
      std::fprintf(stderr, "cycle %d: no gate-out at the cloud\n%s", i, lane.Output().c_str());
      return 1;
    }
    tap_to_gate_out.push_back(Ms(lane.cloud.RequestsTo(kGateOutPath).back().at - tapped));

    if (!WaitUntil([&] { return lane.field().BarrierUp(); }, milliseconds(5000))) return 1;
    lane.reader().RemoveCard();  // the driver takes the card along
    lane.field().VehicleDriveThrough();
    if (!WaitUntil([&] { return lane.field().Pulses(2) > i; }, milliseconds(10000)) ||
        !WaitUntil([&] { return lane.field().BarrierDown(); }, milliseconds(5000)) ||
        !WaitUntil([&] { return lane.CountOutput("reset control.") > static_cast<size_t>(i); }, milliseconds(5000))) {
      std::fprintf(stderr, "cycle %d: the lane did not return to standby\n%s", i, lane.Output().c_str());
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(1200));  // outside the loop edge window
  }

  std::printf("exit-lane cycles paid by card: %d (session pass 500 ms, reader answers in 30 ms)\n", cycles);
  Report("tap -> first reader command after it", tap_to_command);
  Report("tap -> rate request at the cloud", tap_to_rate);
  Report("tap -> deduct command at the reader", tap_to_deduct);
  Report("tap -> gate-out at the cloud", tap_to_gate_out);
  Report("tap -> open relay on", tap_to_relay);
  Report("  card read by the session -> rate request (log ms)", read_to_rate);
  Report("deduct record at the controller -> open relay", record_to_relay);
  Report("  of which the gate-out round trip (client, whole ms)", gate_out_round_trip);
  Report("deduct command at the reader -> open relay", command_to_relay);
  return 0;
}
