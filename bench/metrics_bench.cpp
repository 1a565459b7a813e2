// Cost of /metrics: one scrape rendered from the lane's registry after it counted
// 10,000 vehicles (outcomes, cloud requests with their latencies, LPR checks, card
// charges, settlement rows), with the scrape-time readings of a lane (failed-transaction
// file of 20 rows, /proc); and the cost of counting one event on a lane flow.
// Goal: a scrape in 5 ms or less on the board. Run from a Release build:
//   ./metrics_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/cloud_metrics.h"
#include "net/lane_metrics.h"
#include "lane/settlement_data.h"

namespace {

using namespace zivarar;
using control::VehicleOutcome;

// The lane after 10,000 vehicles, counted once for the whole run.
class CountedLane {
 public:
  CountedLane() {
    char tmpl[] = "/tmp/zivarar-metrics-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream f(dir_ + "/log_failed_transaction.csv");
    f << control::kFailedTransactionHeader;
    for (int i = 0; i < 20; ++i) f << "G01,TRX" << i << ",S,MANDIRI,6032,\"B 1\nXY\",2026-12-16,,5000,0,5000\n";
    f.close();

    control::LaneProbe probe;
    probe.gateId = "G01";
    probe.laneType = "out";
    probe.cloudReachable = [] { return true; };
    probe.gatePosition = [] { return std::string("closed"); };
    probe.lockState = [] { return std::string("unlock"); };
    probe.pollAge = []() -> std::optional<std::chrono::steady_clock::duration> { return std::chrono::milliseconds(40); };
    probe.failedTransactionFile = dir_ + "/log_failed_transaction.csv";
    control::RegisterLaneMetrics(std::move(probe));

    const Result<api::HttpResponse> ok(api::HttpResponse{200, R"({"code":200,"data":{}})"});
    const Result<api::HttpResponse> refused(api::HttpResponse{200, R"({"code":611,"data":{}})"});
    const Result<api::HttpResponse> timeout(Error("Post \"x\": Operation timed out after 3000 milliseconds"));
    const char* base = "http://127.0.0.1:1";
    for (int i = 0; i < 10000; ++i) {
      const auto outcome = static_cast<VehicleOutcome>(i % static_cast<int>(VehicleOutcome::kCount));
      control::CountVehicle(outcome);
      api::RecordCloudRequest(std::string(base) + "/api/v2/gate/out/check-lpr", i % 50 ? ok : timeout,
                              std::chrono::milliseconds(50 + i % 900));
      api::RecordCloudRequest(std::string(base) + "/api/v2/check-parking-rates", i % 7 ? ok : refused,
                              std::chrono::milliseconds(80 + i % 300));
      api::RecordCloudRequest(std::string(base) + "/api/v2/gate/out", ok, std::chrono::milliseconds(120));
      control::ObserveLpr(std::chrono::milliseconds(300 + i % 2000));
      if (outcome == VehicleOutcome::kExitedCard) {
        control::CountCardCharge(5000);
        (void)control::CountedSettlementRow(Error());
      }
    }
    control::SetDeviceUp(control::Device::kPrinter, true);
    control::SetDeviceUp(control::Device::kReader, true);
    control::SetDeviceUp(control::Device::kScanner, true);
    control::SetDeviceUp(control::Device::kBridge, true);
  }
  ~CountedLane() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

CountedLane& Lane() {
  static CountedLane lane;
  return lane;
}

void BM_ScrapeAfter10000Vehicles(benchmark::State& state) {
  Lane();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = control::RenderMetrics();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["scrape_bytes"] = static_cast<double>(bytes);
  state.SetLabel("goal: 5 ms per scrape");
}
BENCHMARK(BM_ScrapeAfter10000Vehicles)->Unit(benchmark::kMillisecond);

void BM_CountOneVehicle(benchmark::State& state) {
  Lane();
  for (auto _ : state) control::CountVehicle(VehicleOutcome::kEnteredTicket);
}
BENCHMARK(BM_CountOneVehicle);

void BM_ObserveOneLprCheck(benchmark::State& state) {
  Lane();
  for (auto _ : state) control::ObserveLpr(std::chrono::milliseconds(700));
}
BENCHMARK(BM_ObserveOneLprCheck);

}  // namespace

BENCHMARK_MAIN();
