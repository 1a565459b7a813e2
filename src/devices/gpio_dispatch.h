// The polling tick's decisions: edges from two samples, and the ordered dispatch table
// with its time windows. Pure: the time is an argument, nothing sleeps, nothing
// allocates; the polling thread carries the returned actions out in order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/logger.h"

namespace zivarar::gpio {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

enum class Event : uint8_t {
  kLoop1Fall,
  kLoop1Rise,
  kLoop2Fall,
  kLoop2Rise,
  kTicket,
  kEmergency,
  kLimitDownFall,
  kLimitDownRise,
  kLimitTopFall,
  kLimitTopRise,
};
inline constexpr size_t kEventCount = 10;
inline constexpr uint16_t Bit(Event e) { return static_cast<uint16_t>(1u << static_cast<unsigned>(e)); }
inline constexpr uint16_t kAllEvents = (1u << kEventCount) - 1;

// One sample of the six inputs; true = active (level low).
struct Samples {
  bool loop1 = false;
  bool loop2 = false;
  bool emergency = false;
  bool ticket = false;
  bool limitUp = false;
  bool limitDown = false;
  bool operator==(const Samples&) const = default;
};

struct Edges {
  bool loop1Fall = false, loop1Rise = false;
  bool loop2Fall = false, loop2Rise = false;
  bool limitDownFall = false, limitDownRise = false;
  bool limitTopFall = false, limitTopRise = false;
  bool ticket = false, emergency = false;
  bool Any() const {
    return loop1Fall || loop1Rise || loop2Fall || loop2Rise || limitDownFall || limitDownRise ||
           limitTopFall || limitTopRise || ticket || emergency;
  }
};

struct Action {
  enum class Kind : uint8_t {
    kLog,       // level + text
    kLampGreen,
    kLampRed,
    kStart,     // call the event's callback
    kCall,      // call the ticket button's callback (the lane handles one press at a time
                // and holds the events after it until the handling returns)
  };
  Kind kind = Kind::kLog;
  logger::Level level = logger::Level::kInfo;
  const char* text = nullptr;
  Event event = Event::kLoop1Fall;
  bool operator==(const Action&) const = default;
};

struct TickResult {
  Edges edges;
  bool changed = false;  // some input differs from the previous sample
  Samples samples;
  std::array<Action, 24> actions{};
  size_t count = 0;

  const Action* begin() const { return actions.data(); }
  const Action* end() const { return actions.data() + count; }
  void Add(const Action& a) {
    if (count < actions.size()) actions[count++] = a;
  }
};

class Dispatcher {
 public:
  // The set-up of the polling loop: every last-run time is now and the first sample is
  // taken as the previous levels, so what is already there at start-up is not an edge
  // for the start-up windows to refuse. registered: Bit(event) for each callback
  // present. The result carries what the first sample itself means: a vehicle already
  // on loop 1 starts its cycle (loop 1 fall), a barrier already down is reported closed
  // (lamp red, limit down fall); changed is set when any input is active.
  TickResult Begin(SteadyTime now, uint16_t registered, const Samples& first);
  // One tick: edges, change, the dispatch table. loop1Cv: the computer-vision loop 1
  // state (the buttons need loop 1 occupied by either); loop2DebouncingMs: minimum
  // time between loop 2 occupied and released.
  TickResult Tick(const Samples& s, bool loop1Cv, int64_t loop2DebouncingMs, SteadyTime now);
  // The ticket callback returned (its run time is taken after it, not before).
  void TicketDone(SteadyTime now) { last_[static_cast<size_t>(Event::kTicket)] = now; }

  const Samples& previous() const { return prev_; }
  SteadyTime lastRun(Event e) const { return last_[static_cast<size_t>(e)]; }

 private:
  std::array<SteadyTime, kEventCount> last_{};
  Samples prev_;
  uint16_t registered_ = 0;
};

}  // namespace zivarar::gpio
