// The lane's records and ports: what its flows (the loop and button events, the plate
// check, payments, QR tickets, the transaction steps, the barrier) read and change, and
// nothing else. Start-up builds it as part of the controller and hands the flows this
// view; what only start-up and the command server use (the configuration, the device
// threads, the command handlers' hooks) stays in the controller, and the intercom and the
// updates stay outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/executor.h"
#include "base/logger.h"
#include "base/parameters.h"
#include "base/task.h"
#include "devices/gpio_handler.h"
#include "devices/payment_journal.h"
#include "lane/barrier.h"
#include "lane/cycle_monitor.h"
#include "lane/device_fault.h"
#include "lane/flag.h"
#include "lane/flow_state.h"
#include "lane/cycle_machine.h"
#include "lane/cycle_record.h"
#include "lane/settlement_data.h"
#include "lane/transaction.h"
#include "net/service2.h"
#include "peers/client.h"
#include "peers/display_upkeep.h"
#include "peers/telemetry.h"
#include "peers/tracking.h"
#include "peers/ui.h"

namespace zivarar::control {

// Charges the journal found made at start-up for the vehicle that stood at loop 1 then
// (the lane died in its charge): that vehicle's card exit completes without a second
// charge. Only until the lane is first reset: a later vehicle with the same card pays.
struct RecoveredExits {
  std::mutex mu;
  bool sameVisit = true;  // no reset since start-up
  std::map<std::string, payment::JournalEntry> byCard;
};

struct Lane {
  logger::LoggerSync& log;
  std::unique_ptr<api::ApiClient> apiClient;
  api::GateStore params;  // gate and pinout
  config::Flag flag;
  config::Transaction transaction;
  config::Transaction tempTransaction;
  config::Transaction tempTransactionTicket;
  int64_t serverTimeoutTime = 0;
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
  std::unique_ptr<gpio::GpioHandler> gpioHandler;
  std::unique_ptr<CycleMonitor> cycleMonitor;
  BarrierTiming barrierTiming;
  TaskGroup barrierTasks;  // barrier watches while they run
  std::atomic<uint64_t> barrierCommand{0};  // counts barrier commands; a watch ends when superseded
  FlowTiming flowTiming;
  FlowHooks flowHooks;
  XenditCheckerState xendit;
  // The card reader session once it exists (exit lanes); null otherwise.
  std::atomic<CardReaderPort*> sti{nullptr};
  TaskGroup flowTasks;  // transaction steps while they run
  // Card payment records: the failed-transaction file (null until start-up creates it)
  // and the folder of the settlement files.
  std::unique_ptr<LogCSVService> logCSVService;
  std::string settlementFolder = kSettlementFolder;
  // The payment journal (exit lanes that charge cards; null otherwise), and the file of
  // its charges whose outcome is unknown, for the operator's reconciliation.
  payment::PaymentJournal* journal = nullptr;
  std::string unresolvedChargesFile = kUnresolvedChargesFile;
  RecoveredExits recoveredExits;
  std::atomic<bool> chargeRefusedHelpSent{false};  // one help request per episode
  // The lost-device episode across restarts, and this run's part of it: when it began,
  // whether it lost a device, and the line the service manager's status shows while it
  // waits to end.
  std::string deviceFaultFile = kDeviceFaultFile;
  std::atomic<bool> deviceLostThisRun{false};
  std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();  // this run's start
  mutable std::mutex endingMu;
  std::string ending;  // guarded by endingMu
  // The companion program's socket channel (null until start-up creates it).
  std::unique_ptr<ZivararService2> service2;
  // When a vehicle last arrived on loop 1 (Unix ms; 0: none yet).
  std::atomic<int64_t> lastVehicleMs{0};

  // The field events of the vehicle cycle; touched only on the executor, which records
  // what the machine took and answered here (set by start-up; null: nothing recorded).
  CycleMachine cycle;
  std::unique_ptr<CycleRecord> cycleRecord;
  // Runs the lane's steps one at a time: the process's executor (given), or one of the
  // lane's own (last: stopped first, before the records its steps use go away).
  std::unique_ptr<Executor> ownExecutor;
  Executor& executor;

  explicit Lane(Executor* shared = nullptr);
  api::Gate gate() const { return params.gate(); }
  api::Pinout pinout() const { return params.pinout(); }
};

}  // namespace zivarar::control
