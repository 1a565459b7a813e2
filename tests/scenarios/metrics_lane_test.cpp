// GET /metrics of the real controller in the virtual lane: what a scrape shows after
// vehicles went through, the command token guarding it, and promtool's check of a
// real scrape.
#include <cmath>
#include <fstream>
#include <map>

#include "command_client.h"
#include "entry_lane.h"
#include "support/promtool.h"
#include "support/temp_dir.h"

namespace zivarar::sim {
namespace {

// The kernel's wall clock, as /proc tells it: boot time plus uptime.
double KernelNow() {
  std::ifstream stat("/proc/stat"), uptime("/proc/uptime");
  std::string line;
  double btime = 0, up = 0;
  while (std::getline(stat, line)) {
    if (line.rfind("btime ", 0) == 0) btime = std::strtod(line.c_str() + 6, nullptr);
  }
  uptime >> up;
  return btime + up;
}

constexpr const char* kToken = "metrics-token-7";

// The samples of a scrape by series ("name{labels}" as written).
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string v = line.substr(space + 1);
    out[line.substr(0, space)] = v == "+Inf" ? INFINITY : v == "NaN" ? NAN : std::strtod(v.c_str(), nullptr);
  }
  return out;
}

// Scrapes until pred holds for the samples or the time is up; the last scrape.
CommandResponse ScrapeUntil(const std::string& addr, const std::string& token,
                            const std::function<bool(const std::map<std::string, double>&)>& pred,
                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  CommandResponse r;
  do {
    r = SendCommand(addr, "GET", "/metrics", "", token, 10s);
    if (r.status == 200 && pred(Samples(r.body))) return r;
    std::this_thread::sleep_for(200ms);
  } while (Clock::now() < deadline);
  return r;
}

TEST(MetricsLane, ScrapeAfterAnEntryAndABackedAwayVehicleNeedsTheToken) {
  EntryLane t;
  t.lane().WriteFile("config.yaml", t.lane().DefaultConfigYaml() + "command_token: " + kToken + "\n");
  ASSERT_TRUE(t.Start());
  const std::string addr = t.lane().endpoints().webserver_addr;

  // One vehicle takes a ticket and drives through.
  ASSERT_TRUE(t.ArriveAndReadPlate());
  ASSERT_TRUE(t.TicketAndBarrierUp());
  t.field().VehicleDriveThrough();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 10s)) << t.lane().Output();
  ASSERT_TRUE(t.lane().WaitForOutput("reset control.", 5s)) << t.lane().Output();
  // The next one has its plate read and backs away (loop edges closer than a second
  // apart are not taken).
  std::this_thread::sleep_for(1100ms);
  const size_t resets = t.lane().CountOutput("reset control.");
  ASSERT_TRUE(t.ArriveAndReadPlate());
  t.field().VehicleBackAway();
  ASSERT_TRUE(t.lane().WaitForOutput("reset control.", 5s));
  const auto deadline = Clock::now() + 5s;
  while (t.lane().CountOutput("reset control.") <= resets && Clock::now() < deadline) std::this_thread::sleep_for(20ms);

  // Without the token, or with another, nothing is shown.
  for (const std::string& token : {std::string(), std::string("wrong-token")}) {
    CommandResponse refused = SendCommand(addr, "GET", "/metrics", "", token, 10s);
    EXPECT_EQ(refused.status, 401) << token;
    EXPECT_EQ(refused.body.find("zivarar_"), std::string::npos) << refused.body;
  }

  // With it: the text format. The printer is checked every 5 s; wait for its first check.
  CommandResponse r = ScrapeUntil(
      addr, kToken, [](const auto& s) { return s.count("zivarar_device_up{device=\"printer\"}") > 0; }, 15s);
  ASSERT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::map<std::string, double> s = Samples(r.body);
  auto at = [&s](const std::string& series) {
    auto it = s.find(series);
    return it == s.end() ? -1.0 : it->second;
  };

  struct Want {
    const char* series;
    double value;
  } wants[] = {
      {"zivarar_vehicles_total{outcome=\"entered_ticket\"}", 1},
      {"zivarar_vehicles_total{outcome=\"left_without_passing\"}", 1},
      {"zivarar_vehicles_total{outcome=\"plate_not_read\"}", 0},
      {"zivarar_vehicles_total{outcome=\"exited_card\"}", 0},
      // The LPR check's outcome 111 (plate read: tap a card or take a ticket) is the
      // backend's code, as every outcome of the check is.
      {"zivarar_cloud_requests_total{operation=\"check_lpr_in\",result=\"refused\"}", 2},
      {"zivarar_cloud_refusals_total{operation=\"check_lpr_in\",code=\"111\"}", 2},
      {"zivarar_cloud_requests_total{operation=\"gate_in\",result=\"ok\"}", 1},
      {"zivarar_cloud_requests_total{operation=\"gate_in\",result=\"timeout\"}", 0},
      {"zivarar_cloud_request_duration_seconds_count{operation=\"gate_in\"}", 1},
      {"zivarar_cloud_request_duration_seconds_bucket{operation=\"gate_in\",le=\"+Inf\"}", 1},
      {"zivarar_cloud_requests_total{operation=\"login\",result=\"ok\"}", 1},
      {"zivarar_lpr_duration_seconds_count", 2},
      {"zivarar_card_charges_total", 0},
      {"zivarar_settlement_rows_total", 0},
      {"zivarar_failed_transactions_pending", 0},
      {"zivarar_device_up{device=\"printer\"}", 1},
      {"zivarar_device_up{device=\"display\"}", 1},
      {"zivarar_device_up{device=\"cloud\"}", 1},
      {"zivarar_barrier_position{position=\"closed\"}", 1},
      {"zivarar_barrier_position{position=\"opened\"}", 0},
      {"zivarar_barrier_locked", 0},
      {"zivarar_build_info{version=\"1.30.0-staging-dateIn\"}", 1},
      {"zivarar_lane_info{gate=\"G01\",type=\"in\"}", 1},
  };
  for (const Want& w : wants) EXPECT_EQ(at(w.series), w.value) << w.series << "\n" << r.body;
  // An entry lane has no card reader: not shown rather than shown down.
  EXPECT_EQ(s.count("zivarar_device_up{device=\"reader\"}"), 0u);

  // The poller samples; the process figures are this controller's.
  const double age = at("zivarar_input_poll_age_seconds");
  EXPECT_TRUE(std::isfinite(age) && age >= 0) << age;
  EXPECT_GT(at("process_threads"), 1);
  EXPECT_GT(at("process_open_fds"), 2);
  EXPECT_GT(at("process_resident_memory_bytes"), 1 << 20);
  // The start time comes from /proc (the kernel's boot time and the process's start), so
  // it is held against the kernel's own now, not against this process's clock (which a
  // test run under libfaketime moves).
  const double started = at("process_start_time_seconds");
  const double now = KernelNow();
  EXPECT_TRUE(started > now - 600 && started <= now + 1) << started << " vs " << now;
  EXPECT_FALSE(t.lane().Output().find(kToken) != std::string::npos) << "the token reached a log line";
}

TEST(MetricsLane, PromtoolAcceptsARealScrape) {
  const auto promtool = zivarar::testing::FindPromtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/install-deps.sh)";
  EntryLane t;
  ASSERT_TRUE(t.Start());
  // A vehicle, so that the histograms and counters hold observations.
  ASSERT_TRUE(t.ArriveAndReadPlate());
  ASSERT_TRUE(t.TicketAndBarrierUp());
  CommandResponse r = SendCommand(t.lane().endpoints().webserver_addr, "GET", "/metrics", "", "", 10s);
  ASSERT_EQ(r.status, 200) << r.error;

  zivarar::testing::TempDir dir;
  std::ofstream(dir.File("scrape.txt")) << r.body;
  zivarar::testing::PromtoolRun check =
      zivarar::testing::RunPromtool(*promtool, {"check", "metrics"}, dir.path(), dir.File("scrape.txt"));
  EXPECT_EQ(check.status, 0) << check.output << "\n" << r.body;
  EXPECT_EQ(check.output, "") << "promtool's lint found something:\n" << check.output;
}

}  // namespace
}  // namespace zivarar::sim
