// The loop and barrier-limit steps of the vehicle cycle as a state machine: a pure
// function of its state, the event and the lane's records as they stand when the event is
// taken (no clock, no thread, no lock), answering the ordered actions the lane's executor
// carries out. Work that waits (the plate check, a cloud call, the lane reset, the
// barrier's watches) is an action of its own: it runs beside the executor, and when it
// holds a loop guard its end comes back as kWorkDone.
//
// The loop 1 guards refuse a second edge while the first one's work runs. The lane reset
// (kReset) frees them and starts a new cycle: the end of work claimed in an ended cycle
// frees nothing of the next vehicle's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/logger.h"

namespace zivarar::control {

enum class LoopEvent : uint8_t {
  kLoop1Fall,
  kLoop1Rise,
  kLoop2Fall,
  kLoop2Rise,
  kLimitTopFall,
  kLimitTopRise,
  kLimitDownFall,
  kLimitDownRise,
  kLprDelayOver,  // the wait between a loop 1 fall and its plate check has passed
  kWorkDone,      // work that holds a guard has ended
  kReset,         // the lane was reset
};

// The guards of the loop 1 edges; kNone: work that holds none.
enum class LoopGuard : uint8_t { kLoop1Fall, kLoop1Rise, kNone };

// The lane's records as the executor reads them when it takes an event.
struct LoopFacts {
  bool holdUntilClosed = false;  // the gate's HO setting: a vehicle is taken only once the barrier is down
  bool barrierDown = false;
  bool loop1Occupied = false;
  bool lprChecked = false;
  bool transactionSuccess = false;
  bool lprStarted = false;  // the vehicle's plate check began
  std::string lockState;
  std::string gatePosition;
  int64_t checkLprDelayMs = 0;
};

// Work that waits, run beside the executor.
enum class LoopWork : uint8_t {
  kStartCycle,       // cycle monitor, tracking code, plate check
  kGateResponse,     // the cloud hears that the vehicle has passed
  kResetLane,        // the lane reset for a vehicle that backed away
  kCloseGate,        // the barrier closes behind the vehicle
  kWatchOpenBarrier, // the help request if the barrier stays open too long
  kBarrierClosed,    // member lock, then the reset and the check of a vehicle already waiting
  kForcedOpenAlert,  // the help request of a barrier that left the bottom without a command
};

struct LoopAction {
  enum class Kind : uint8_t {
    kLog,                      // level + text
    kRun,                      // work; guard freed at its end (kNone: nothing held)
    kLprDelay,                 // kLprDelayOver after ms, for guard claimed in epoch
    kGatePosition,             // text
    kTrack,                    // tracking step
    kClearTicketRecord,        // the vehicle's ticket record is done with
    kCountLeftWithoutPassing,  // the vehicle counted as gone without passing
  };
  Kind kind = Kind::kLog;
  logger::Level level = logger::Level::kInfo;
  std::string text;
  LoopWork work = LoopWork::kStartCycle;
  LoopGuard guard = LoopGuard::kNone;
  uint64_t epoch = 0;
  // kRun: the event's own handling ends with this work (a caller that waits for the
  // event waits for it too); the barrier's watches and the closing run on past it.
  bool ends = false;
  int step = 0;
  int64_t ms = 0;
  bool operator==(const LoopAction&) const = default;
};

struct LoopInput {
  LoopEvent event = LoopEvent::kLoop1Fall;
  LoopFacts facts;
  LoopGuard guard = LoopGuard::kNone;  // kLprDelayOver, kWorkDone: the guard held ...
  uint64_t epoch = 0;                  // ... and the cycle it was claimed in
};

class LoopMachine {
 public:
  std::vector<LoopAction> Step(const LoopInput& in);
  bool Busy(LoopGuard g) const { return g != LoopGuard::kNone && busy_[static_cast<size_t>(g)]; }
  uint64_t epoch() const { return epoch_; }

 private:
  bool Claim(LoopGuard g);
  void Free(LoopGuard g, uint64_t epoch);

  std::array<bool, 2> busy_{};
  uint64_t epoch_ = 1;
};

}  // namespace zivarar::control
