// Per-vehicle life-cycle tracking: one tracking code per cycle and the five steps of a
// passage (plate read, transaction done, barrier open, vehicle on loop 2, vehicle gone),
// each sent to the cloud in the background.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>

#include "peers/client.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace zivarar::control {

inline constexpr int TRACKING_STEP_1 = 1;  // plate read by the LPR check
inline constexpr int TRACKING_STEP_2 = 2;  // transaction succeeded, gate opened
inline constexpr int TRACKING_STEP_3 = 3;  // barrier fully open
inline constexpr int TRACKING_STEP_4 = 4;  // vehicle on loop 2
inline constexpr int TRACKING_STEP_5 = 5;  // vehicle has left

// prefix + n characters drawn uniformly from a-z A-Z 0-9.
std::string generateRandomStr(const std::string& prefix, int n);

class LifeCycleTracking {
 public:
  // (trackingId, gateId, trackingCode, order, description) → error
  using Sender = std::function<Error(const std::string&, const std::string&, const std::string&, int,
                                     const std::string&)>;

  // Guards every field below; step reporters hold it while they work, and callers that
  // start a cycle outside a step take it around generateTrackingCode.
  std::mutex mutex;

  Sender senderHandler;
  // The cycle's start and end on the monotonic clock: the duration sent must not go
  // negative or jump when the wall clock is stepped (a board without a battery clock
  // syncs it while it serves).
  std::chrono::steady_clock::time_point TimeIn{};
  std::chrono::steady_clock::time_point TimeOut{};
  std::string TrackingId;
  std::string TrackingCode;
  int Order = 0;
  std::array<bool, 5> OrderBool{};
  std::string Description;
  std::string GateId;
  std::string LocationId;
  // Receives each new code (the cloud client's current tracking code).
  std::function<void(const std::string&)> codeSink;

  // Clears the cycle (TimeIn, TimeOut, TrackingCode, Order, the flags, Description).
  void Reset();
  // Duration of the cycle: "%d hari %d jam %d menit", "%d jam %d menit" or "%d menit".
  // Caller holds the lock.
  std::string GetDuration() const;
  // Sends the current step on a background thread. Caller holds the lock.
  void SendTracking();
  // Starts a cycle: TimeIn = now and a new code. Caller holds the lock.
  void generateTrackingCode();

  // Reports a step under the lock: a step other than 1 and 2 first opens a cycle when
  // none is open; step 5 sends the summary and closes the cycle. description is sent
  // with steps 1 to 4.
  void ReportStep(int step, const std::string& description = "");
  // generateTrackingCode under the lock.
  void StartCycle();

 private:
  void ResetLocked();
};

// The tracking sender: logs "sending life cycle tracking, order: N" and posts the step
// with the cloud client.
Error sendTrackingHandler(api::ApiClient& client, const std::string& trackingId, const std::string& gateId,
                          const std::string& trackingCode, int order, const std::string& description);
LifeCycleTracking::Sender TrackingSender(api::ApiClient* client);

}  // namespace zivarar::control
