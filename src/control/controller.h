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
#include "api/server.h"
#include "api/ui.h"
#include "config/config.h"
#include "config/flag.h"
#include "config/transaction.h"
#include "control/display_upkeep.h"
#include "control/telemetry.h"
#include "control/tracking.h"
#include "control/barrier.h"
#include "control/cycle_monitor.h"
#include "control/flow_state.h"
#include "control/ota.h"
#include "control/ota_fe.h"
#include "control/intercom_audio.h"
#include "control/service2.h"
#include "control/service2_install.h"
#include "control/service_watchdog.h"
#include "control/settlement_data.h"
#include "gpio/gpio_handler.h"
#include "logger/sync.h"
#include "payment/sti.h"
#include "qr/qr.h"

namespace zivarar::control {

IntercomConfig IntercomConfigFrom(const api::Gate& g);

struct Controller {
  config::Config cfg;
  logger::LoggerSync& log;
  api::ApiClientConfig apiConfig;
  std::unique_ptr<api::ApiClient> apiClient;
  std::unique_ptr<api::ApiServer> apiServer;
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
  // The GPIO handler once it is built (tasks started earlier see null).
  std::atomic<gpio::GpioHandler*> gpioReady{nullptr};
  // Whether a vehicle stands on loop 1 (physical loop or camera-reported); until the
  // GPIO handler exists the lane counts as empty.
  bool loop1Occupied() const {
    gpio::GpioHandler* g = gpioReady.load(std::memory_order_acquire);
    return g != nullptr && g->GetLoop1State();
  }
  std::atomic<bool> voicePrompts{false};  // the voice prompt player is ready
  std::jthread modeWatcher;
  std::jthread standbyRetry;
  std::unique_ptr<gpio::GpioHandler> gpioHandler;
  std::unique_ptr<CycleMonitor> cycleMonitor;
  BarrierTiming barrierTiming;
  std::atomic<int> barrierTasks{0};  // barrier watch tasks alive (tests wait for them)
  std::atomic<uint64_t> barrierCommand{0};  // counts barrier commands; a watch ends when superseded
  FlowTiming flowTiming;
  FlowHooks flowHooks;
  XenditCheckerState xendit;
  // The card reader session once it exists (exit lanes); null otherwise.
  std::atomic<CardReaderPort*> sti{nullptr};
  std::atomic<int> flowTasks{0};  // transaction-step tasks alive (tests wait for them)
  // Card payment records: the failed-transaction file (null until start-up creates it)
  // and the folder of the settlement files.
  std::unique_ptr<LogCSVService> logCSVService;
  std::string settlementFolder = kSettlementFolder;
  // The companion program's socket channel (null until start-up creates it).
  std::unique_ptr<ZivararService2> service2;
  // The card reader session (exit lanes that charge cards), its view for the steps,
  // its polling task, and the QR scanner's task.
  std::unique_ptr<payment::STI> stiSession;
  std::unique_ptr<CardReaderPort> stiPort;
  std::jthread stiRunner;
  std::jthread qrScanner;
  // The card entry of an entry lane (card type, card number, balance): a card reported
  // by the NFC reader service opens a gate-in with it. Empty until the card payment
  // handling is wired in; the NFC command then logs that it cannot hand the card on.
  std::function<void(const std::string&, const std::string&, uint32_t)> stiIn;
  // The own update and rollback, and the display application's service.
  std::unique_ptr<FirmwareUpdater> firmware;
  std::unique_ptr<FEService> feService;
  std::unique_ptr<Service2Installer> service2Installer;
  // The local configuration file the lock command rewrites.
  std::string configFile = "config.yaml";
  // When a vehicle last arrived on loop 1 (Unix ms; 0: none yet), and what the service
  // manager is told of the lane.
  std::atomic<int64_t> lastVehicleMs{0};
  std::unique_ptr<ServiceWatchdog> watchdog;

  explicit Controller(config::Config c);
  api::Gate gate() const { return params.gate(); }
  api::Pinout pinout() const { return params.pinout(); }
};

// The published controller; null until start-up has created it.
Controller* Current();
void Publish(Controller* c);

// Assembles the controller and serves; returns when serving ends or start-up gives up
// (the process then ends with status 0). notifier: the service manager's socket (READY,
// STATUS, WATCHDOG), when it gave one.
void NewController(const config::Config& cfg, ServiceNotifier notifier = {});

// What the service manager is told of the lane now.
LaneStatus CurrentLaneStatus(const Controller& c);

// Start-up step of the GPIO handler: builds it from the pin-out, registers the lane's
// event handlers that exist, logs those that do not. Does not start it.
void SetupGpio(Controller& c, const api::Pinout& pinout);

// Start-up step of the command server's update slots: firmware update, rollback check,
// rollback and the version query.
void RegisterUpdateHandlers(Controller& c, api::ApiServer& s);
// The QR scanner loop and the card reader session as start-up opens them (tests put
// fakes here).
struct LaneDevices {
  std::function<Error(const api::Pinout&, qr::Callback, std::stop_token)> runScanner;
  std::function<Result<std::unique_ptr<payment::STI>>(const std::string& key, const std::string& port,
                                                      std::function<void(const Error&)> errorCb,
                                                      std::function<bool()> lprDetectorCb, payment::AlertFn ui)>
      openReader;
};

// Start-up step of the QR scanner and, on an exit lane that charges cards, the card
// reader session with its callbacks. False when start-up ends here: the reader could
// not be opened (the process then ends with status 1 once the operator was called, or
// start-up gives up when even that failed).
bool StartScannerAndReader(Controller& c, const LaneDevices& devices);

// The parameter dump of start-up: one line per parameter (the card reader key is never
// among them).
std::vector<std::string> ParameterDump(const api::Gate& g, const api::Pinout& p);

}  // namespace zivarar::control
