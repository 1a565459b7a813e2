// The control core's process-wide objects, created once by start-up and reached by the
// handlers through the published instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/client.h"
#include "api/parameters.h"
#include "config/config.h"
#include "config/flag.h"
#include "config/transaction.h"
#include "control/barrier.h"
#include "control/cycle_monitor.h"
#include "gpio/gpio_handler.h"
#include "logger/sync.h"

namespace zivarar::control {

struct Controller {
  config::Config cfg;
  logger::LoggerSync& log;
  api::ApiClientConfig apiConfig;
  std::unique_ptr<api::ApiClient> apiClient;
  api::GateStore params;  // gate and pinout
  config::Flag flag;
  config::Transaction transaction;
  config::Transaction tempTransaction;
  config::Transaction tempTransactionTicket;
  int64_t serverTimeoutTime = 0;
  std::unique_ptr<gpio::GpioHandler> gpioHandler;
  std::unique_ptr<CycleMonitor> cycleMonitor;
  BarrierTiming barrierTiming;
  std::atomic<int> barrierTasks{0};  // barrier watch tasks alive (tests wait for them)

  explicit Controller(config::Config c);
  api::Gate gate() const { return params.gate(); }
  api::Pinout pinout() const { return params.pinout(); }
};

// The published controller; null until start-up has created it.
Controller* Current();
void Publish(Controller* c);

// Assembles the controller and serves; returns when serving ends or start-up gives up
// (the process then ends with status 0).
void NewController(const config::Config& cfg);

// Start-up step of the GPIO handler: builds it from the pin-out, registers the lane's
// event handlers that exist, logs those that do not. Does not start it.
void SetupGpio(Controller& c, const api::Pinout& pinout);

// The parameter dump of start-up: one line per parameter (the card reader key is never
// among them).
std::vector<std::string> ParameterDump(const api::Gate& g, const api::Pinout& p);

}  // namespace zivarar::control
