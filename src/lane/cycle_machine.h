// The vehicle cycle's field events (loops, barrier limits, the ticket and help buttons)
// as a state machine: a pure function of its state, the event, the time it was seen and
// the lane's records as they stand when it is taken (no clock, no thread, no lock),
// answering the ordered actions the lane's executor carries out. Work that waits (the
// plate check, a cloud call, the lane reset, the ticket handling, the barrier's watches)
// is an action of its own: it runs beside the executor, and its end comes back as an
// event when the machine waits for it.
//
// The loop 1 guards refuse a second edge while the first one's work runs. The lane reset
// (kReset) frees them and starts a new cycle: the end of work claimed in an ended cycle
// frees nothing of the next vehicle's.
//
// One ticket press is handled at a time; a press while one is queued or handled is
// refused. The loop and barrier events seen while a ticket handling runs (or while events
// held before them wait) are held and taken once it has returned, in order, spaced as
// they were seen (at most kMaxHeldSpacingMs apart), so they see the ticket's effects. The
// help button is never held.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"

namespace zivarar::control {

enum class CycleEvent : uint8_t {
  kLoop1Fall,
  kLoop1Rise,
  kLoop2Fall,
  kLoop2Rise,
  kLimitTopFall,
  kLimitTopRise,
  kLimitDownFall,
  kLimitDownRise,
  kTicketPress,
  kHelpPress,
  kLprDelayOver,  // the wait between a loop 1 fall and its plate check has passed
  kWorkDone,      // work that holds a guard has ended
  kTicketDone,    // the ticket handling has returned
  kReleaseHeld,   // the next held event is due
  kReset,         // the lane was reset
};

inline constexpr int64_t kMaxHeldSpacingMs = 1000;

// The guards of the loop 1 edges; kNone: work that holds none.
enum class CycleGuard : uint8_t { kLoop1Fall, kLoop1Rise, kNone };

// The lane's records as the executor reads them when it takes an event.
struct CycleFacts {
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
enum class CycleWork : uint8_t {
  kStartCycle,       // cycle monitor, tracking code, plate check
  kGateResponse,     // the cloud hears that the vehicle has passed
  kResetLane,        // the lane reset for a vehicle that backed away
  kCloseGate,        // the barrier closes behind the vehicle
  kWatchOpenBarrier, // the help request if the barrier stays open too long
  kBarrierClosed,    // member lock, then the reset and the check of a vehicle already waiting
  kForcedOpenAlert,  // the help request of a barrier that left the bottom without a command
  kTicket,           // the ticket button's handling (gate-in, printed ticket, barrier)
  kHelp,             // the help button's call
};

struct CycleAction {
  enum class Kind : uint8_t {
    kLog,                      // level + text
    kRun,                      // work; guard freed at its end (kNone: nothing held)
    kLprDelay,                 // kLprDelayOver after ms, for guard claimed in epoch
    kGatePosition,             // text
    kTrack,                    // tracking step
    kClearTicketRecord,        // the vehicle's ticket record is done with
    kCountLeftWithoutPassing,  // the vehicle counted as gone without passing
    kTicketHandled,            // the GPIO handler hears that the ticket handling returned
    kReleaseHeldAfter,         // kReleaseHeld after ms
  };
  Kind kind = Kind::kLog;
  logger::Level level = logger::Level::kInfo;
  std::string text;
  CycleWork work = CycleWork::kStartCycle;
  CycleGuard guard = CycleGuard::kNone;
  uint64_t epoch = 0;
  // kRun: the event's own handling ends with this work (a caller that waits for the
  // event waits for it too); the barrier's watches and the closing run on past it.
  bool ends = false;
  int step = 0;
  int64_t ms = 0;
  bool operator==(const CycleAction&) const = default;
};

struct CycleInput {
  CycleEvent event = CycleEvent::kLoop1Fall;
  CycleFacts facts;
  CycleGuard guard = CycleGuard::kNone;  // kLprDelayOver, kWorkDone: the guard held ...
  uint64_t epoch = 0;                    // ... and the cycle it was claimed in
  int64_t seenMs = 0;                    // when the event was seen (steady clock, ms)
};

class CycleMachine {
 public:
  std::vector<CycleAction> Step(const CycleInput& in);
  bool Busy(CycleGuard g) const { return g != CycleGuard::kNone && busy_[static_cast<size_t>(g)]; }
  // Events held behind a ticket handling.
  size_t HeldCount() const { return held_.size(); }
  uint64_t epoch() const { return epoch_; }

 private:
  struct Held {
    CycleEvent event;
    int64_t seenMs;
  };
  bool Claim(CycleGuard g);
  void Free(CycleGuard g, uint64_t epoch);
  // The event's own handling, held or not.
  void Handle(CycleEvent e, const CycleInput& in, std::vector<CycleAction>& out);
  // Schedules the next held event, if one waits and no ticket handling runs.
  void ReleaseNext(std::vector<CycleAction>& out);

  std::array<bool, 2> busy_{};
  uint64_t epoch_ = 1;
  std::deque<Held> held_;
  bool ticketQueued_ = false;   // a press waits among the held events
  bool ticketRunning_ = false;  // its handling runs
  bool releaseDue_ = false;     // a kReleaseHeld is on its way
  std::optional<int64_t> lastReleasedMs_;  // when the last released event was seen
};

}  // namespace zivarar::control
