// The control core's process-wide objects, created once by start-up and reached by the
// handlers through the published instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/parameters.h"
#include "api/ui.h"
#include "config/config.h"
#include "config/flag.h"
#include "config/transaction.h"
#include "control/display_upkeep.h"
#include "control/telemetry.h"
#include "control/tracking.h"
#include "logger/sync.h"

namespace zivarar::control {

// The intercom's audio settings, copied from the gate parameters at start-up.
struct IntercomConfig {
  int64_t SampleRate = 0;
  int64_t FrameSize = 0;
  int64_t Channels = 0;
  std::chrono::milliseconds OpusWriteDuration{0};
  float InputGain = 0;
  float OutputGain = 0;
};
IntercomConfig IntercomConfigFrom(const api::Gate& g);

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
  IntercomConfig intercomCfg;
  std::unique_ptr<api::ApiUI> ui;
  LifeCycleTracking tracking;
  std::unique_ptr<Telemetry> telemetry;
  std::unique_ptr<DisplayRestarter> displayRestarter;
  // Whether a vehicle stands on loop 1 (physical loop or camera-reported); the GPIO
  // handler provides it, and until then the lane counts as empty.
  std::function<bool()> loop1Occupied = [] { return false; };
  std::atomic<bool> voicePrompts{false};  // the voice prompt player is ready
  std::jthread modeWatcher;
  std::jthread standbyRetry;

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

// The parameter dump of start-up: one line per parameter (the card reader key is never
// among them).
std::vector<std::string> ParameterDump(const api::Gate& g, const api::Pinout& p);

}  // namespace zivarar::control
