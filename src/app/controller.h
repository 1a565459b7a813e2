// The composition root's objects: the lane and what start-up wires around it, created
// once by start-up; the signal handler reaches them through the published instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/service_watchdog.h"
#include "base/periodic.h"
#include "base/config.h"
#include "devices/qr_scanner.h"
#include "devices/sti.h"
#include "intercom/intercom_audio.h"
#include "lane/lane.h"
#include "net/command_server.h"
#include "update/ota.h"
#include "update/ota_fe.h"
#include "update/service2_install.h"

namespace zivarar::control {

IntercomConfig IntercomConfigFrom(const api::Gate& g);

// The whole lane process: the lane's records and ports, and beside them what start-up
// wires around the lane (the command server, the intercom's settings, the updates, the
// service manager's watchdog).
struct Controller : Lane {
  using Lane::Lane;
  // The card reader session (exit lanes that charge cards), its view for the steps
  // (published to the lane as sti), its polling task, and the QR scanner's task.
  std::unique_ptr<payment::PaymentJournal> paymentJournal;  // the lane's journal points here
  std::unique_ptr<payment::STI> stiSession;
  std::unique_ptr<CardReaderPort> stiPort;
  std::jthread stiRunner;
  std::jthread qrScanner;
  // The card entry of an entry lane (card type, card number, balance): a card reported
  // by the NFC reader service opens a gate-in with it. Empty until the card payment
  // handling is wired in; the NFC command then logs that it cannot hand the card on.
  std::function<void(const std::string&, const std::string&, uint32_t)> stiIn;
  std::unique_ptr<api::ApiServer> apiServer;
  IntercomConfig intercomCfg;
  std::jthread standbyRetry;
  // The own update and rollback, and the display application's service.
  std::unique_ptr<FirmwareUpdater> firmware;
  std::unique_ptr<FEService> feService;
  std::unique_ptr<Service2Installer> service2Installer;
  // The local configuration file the lock command rewrites.
  std::string configFile = "config.yaml";
  // What the service manager is told of the lane.
  std::unique_ptr<ServiceWatchdog> watchdog;
};

// The published controller; null until start-up has created it.
Controller* Current();
void Publish(Controller* c);

// Assembles the controller and starts serving. True once the lane serves (in the
// background from then on); false when start-up gives up or the command server's address
// cannot be served (the process then ends with status 0). executor: the process's one,
// which becomes the lane's. periodic: the process's periodic jobs, where the controller
// adds its own. notifier: the service manager's socket (READY, STATUS, WATCHDOG), when it
// gave one.
bool NewController(const config::Config& cfg, Executor& executor, PeriodicWork& periodic,
                   ServiceNotifier notifier = {});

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
// reader session with its callbacks. The error is the reader's when it could not be
// opened: start-up then goes on to serve the command server, and
// EndForReaderMissingAtStart ends the run.
Error StartScannerAndReader(Controller& c, const LaneDevices& devices);

// The card reader could not be opened at start-up: the operator is called (once per
// fault), and the process ends with status 1 after the pause of a lost device, the
// command server answering meanwhile; with status 0 at once when even the call failed.
void EndForReaderMissingAtStart(Controller& c, const Error& err);

// The parameter dump of start-up: one line per parameter (the card reader key is never
// among them).
std::vector<std::string> ParameterDump(const api::Gate& g, const api::Pinout& p);

}  // namespace zivarar::control
