// State and timing of the lane's transaction steps that live beside the shared records:
// the QRIS payment poller's stop function, the card reader session as the steps see it,
// and the time units the steps wait in (tests shorten them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zivarar::control {

// Time units of the transaction steps.
struct FlowTiming {
  std::chrono::milliseconds xenditUnit{1000};     // unit of ZivararDelayCheckXendit
  std::chrono::milliseconds qrisRetry{500};       // pause between two QRIS generation attempts
  std::chrono::milliseconds waitWatchUnit{1000};  // unit of serverTimeoutTime for the wait alerts
  std::chrono::milliseconds waitWatchPoll{100};  // how often a wait watch looks
  std::chrono::milliseconds gateInSettle{1000};   // pause after a ticket gate-in before it is Done
  std::chrono::milliseconds alertHold{1000};      // an alert stays this long before the payment screen
  // The unit of the pause before the restart after a lost device (3, 10, 30, 60, 120,
  // then 300 units for the starts of one fault episode).
  std::chrono::milliseconds deviceExitUnit{1000};
  std::chrono::milliseconds rateReplyWait{500};     // the rate command answers after this
  std::chrono::milliseconds restartDelay{1000};     // the restart command's reply goes out first
};

// The card reader session (exit lanes) as the transaction steps use it. Until a session
// exists the steps see none: its marks read false and its commands do nothing.
class CardReaderPort {
 public:
  virtual ~CardReaderPort() = default;
  virtual bool GetParkingPaid() = 0;
  virtual void SetParkingPaid(bool v) = 0;
  virtual void SetChecked(bool v) = 0;
  virtual void SetState(const std::string& state) = 0;  // "readcard", "deduct", ...
  virtual void CancelDeductCorrection() = 0;
};

// Seams of the device checks and the process exit (empty: the real ones).
struct FlowHooks {
  std::function<bool()> printerConnected;  // printer::CheckConnection
  std::function<bool()> networkConnected;  // checkInternetConnection
  std::function<void(int)> exitProcess;    // ends the process with the status
};

// The running QRIS poller, if any. The token identifies the poller the stop function
// belongs to, so a finishing poller never clears its replacement's stop function.
struct XenditCheckerState {
  std::mutex xenditCancelMu;
  std::function<void()> xenditCheckerCancel;  // guarded by xenditCancelMu
  std::shared_ptr<void> token;                // guarded by xenditCancelMu
};

}  // namespace zivarar::control
