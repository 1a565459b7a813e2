/*
 * Lane id, type and the failed-transaction path are copied once at registration, while cloud,
 * gate, lock and poller state are callbacks that read the live controller when metrics are
 * rendered.
 */
#include "app/metrics_handler.h"

#include "net/lane_metrics.h"

namespace zivarar::control {

void RegisterMetricsHandler(Controller& c, api::ApiServer& s) {
  // The callbacks keep this raw pointer, so the controller must outlive them.
  Controller* cp = &c;
  const api::Gate gate = c.gate();
  LaneProbe probe;
  probe.gateId = gate.GateID;
  probe.laneType = gate.Type;
  probe.cloudReachable = [cp] { return cp->apiClient && cp->apiClient->CloudReachable(); };
  // Single reads under the flag's lock: a scrape never holds a lane flow up.
  probe.gatePosition = [cp] { return cp->flag.GetGatePosition(); };
  probe.lockState = [cp] { return cp->flag.GetGateLockState(); };
  // No age is given until the GPIO handler is published and has sampled once.
  probe.pollAge = [cp]() -> std::optional<std::chrono::steady_clock::duration> {
    gpio::GpioHandler* g = cp->gpioReady.load(std::memory_order_acquire);
    if (g == nullptr) return std::nullopt;
    auto t = g->LastSampleTime();
    if (!t) return std::nullopt;
    return gpio::SteadyClock::now() - *t;
  };
  probe.failedTransactionFile = c.logCSVService ? c.logCSVService->filePath() : std::string(kFailedTransactionFile);
  RegisterLaneMetrics(std::move(probe));
  s.OnMetrics([] { return RenderMetrics(); });
}

}  // namespace zivarar::control
