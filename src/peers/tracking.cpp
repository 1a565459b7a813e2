/*
 * Follows a vehicle's passage as a cycle of numbered steps and sends each step to the cloud.
 * StartCycle, or a first step of 3 or more, opens the cycle with a new code; ReportStep records
 * the step, and step 5 sends a summary and clears the cycle for the next vehicle. The state is
 * shared under a mutex that is not recursive, so the methods that lock it call only helpers that
 * expect it to be held.
 */
#include "peers/tracking.h"

#include <random>
#include <thread>

#include "base/control_log.h"
#include "base/log_format.h"
#include "base/logger.h"
#include "base/task.h"

namespace zivarar::control {

namespace {

logger::LoggerSync& ConfigLog() {
  static logger::LoggerSync l("CONFIG", false);
  return l;
}

}  // namespace

std::string generateRandomStr(const std::string& prefix, int n) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto seed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out = prefix;
  for (int i = 0; i < n; ++i) out += kChars[pick(rng)];
  return out;
}

void LifeCycleTracking::ResetLocked() {
  TimeIn = {};
  TimeOut = {};
  TrackingCode.clear();
  Order = 0;
  OrderBool = {};
  Description.clear();
}

void LifeCycleTracking::Reset() {
  std::lock_guard<std::mutex> lk(mutex);
  ResetLocked();
}

// Days are whole hours, so delta % 3600 gives the minutes directly. 93784 seconds make 1 day, 2
// hours and 184 / 60 = 3 minutes: "1 hari 2 jam 3 menit".
std::string LifeCycleTracking::GetDuration() const {
  using namespace std::chrono;
  int64_t delta = duration_cast<seconds>(TimeOut.time_since_epoch()).count() -
                  duration_cast<seconds>(TimeIn.time_since_epoch()).count();
  int64_t days = delta / 86400;
  int64_t hours = (delta - days * 86400) / 3600;
  int64_t minutes = (delta % 3600) / 60;
  if (days > 0) return logger::Sprintf("%d hari %d jam %d menit", days, hours, minutes);
  if (hours > 0) return logger::Sprintf("%d jam %d menit", hours, minutes);
  return logger::Sprintf("%d menit", minutes);
}

void LifeCycleTracking::SendTracking() {
  if (!senderHandler) {
    ConfigLog().Warn("Tracking Handler is Nil");
    return;
  }
  // The values are copied into the task because it may run after the lock is released, and after
  // step 5 ResetLocked clears the fields at once.
  Spawn([send = senderHandler, id = TrackingId, gate = GateId, code = TrackingCode, order = Order,
         desc = Description] { (void)send(id, gate, code, order, desc); });
}

void LifeCycleTracking::generateTrackingCode() {
  TimeIn = std::chrono::steady_clock::now();
  TrackingCode = generateRandomStr(LocationId + GateId, 20);
  // codeSink runs with the mutex held, so it must not call Reset, StartCycle or ReportStep, which
  // would lock it again.
  if (codeSink) codeSink(TrackingCode);
}

void LifeCycleTracking::StartCycle() {
  std::lock_guard<std::mutex> lk(mutex);
  generateTrackingCode();
}

void LifeCycleTracking::ReportStep(int step, const std::string& description) {
  if (step < TRACKING_STEP_1 || step > TRACKING_STEP_5) return;
  std::lock_guard<std::mutex> lk(mutex);
  // Order is 0 until a step has been reported, and again after step 5 or Reset.
  if (step != TRACKING_STEP_1 && step != TRACKING_STEP_2 && Order == 0) generateTrackingCode();
  Order = step;
  OrderBool[static_cast<size_t>(step - 1)] = true;
  if (step != TRACKING_STEP_5) {
    Description = description;
    SendTracking();
    return;
  }
  TimeOut = std::chrono::steady_clock::now();
  bool anomaly = false;
  // One step not reported makes the cycle an anomaly. If step 5 comes alone, the cycle is opened
  // just above, so the summary reads "duration: 0 menit, anomaly: true".
  for (bool b : OrderBool) anomaly = anomaly || !b;
  Description = logger::Sprintf("duration: %s, anomaly: %v", GetDuration(), anomaly);
  SendTracking();
  ResetLocked();
}

Error sendTrackingHandler(api::ApiClient& client, const std::string& trackingId, const std::string& gateId,
                          const std::string& trackingCode, int order, const std::string& description) {
  Log().Info("sending life cycle tracking, order: ", std::to_string(order));
  return client.LifeCycleTracking(trackingId, gateId, trackingCode, order, description);
}

// The returned function keeps the bare pointer, so the client must outlive it and the background
// sends that use it.
LifeCycleTracking::Sender TrackingSender(api::ApiClient* client) {
  return [client](const std::string& id, const std::string& gate, const std::string& code, int order,
                  const std::string& desc) {
    if (client == nullptr) return Error("no cloud client");
    return sendTrackingHandler(*client, id, gate, code, order, desc);
  };
}

}  // namespace zivarar::control
