/*
 * Simulates the lane's hardware behind a register file: relays written by the controller move a
 * barrier, and loops, buttons and limit switches are written back as inputs. A thread calls Step
 * about every 5 ms, which reads the relay writes, moves the barrier by the time elapsed and picks
 * the scheduled actions that are due. One mutex guards the whole state. Event lines and scheduled
 * actions are collected under it and run after its release, since they lock it again.
 */
#include "field.h"

#include <algorithm>
#include <cmath>

namespace zivarar::sim {

using std::chrono::milliseconds;

api::Pinout PinoutOf(const FieldPins& pins) {
  api::Pinout p;
  p.Loop1 = pins.loop1;
  p.Loop2 = pins.loop2;
  p.LimitUp = pins.limitUp;
  p.LimitDown = pins.limitDown;
  p.Relay1 = pins.relay1;
  p.Relay2 = pins.relay2;
  p.Relay3 = pins.relay3;
  p.Relay4 = pins.relay4;
  p.Relay5 = pins.relay5;
  p.Emergency = pins.emergency;
  p.Ticket = pins.ticket;
  return p;
}

// Writes the inputs at once, so a reader sees the starting state of loops, buttons and limits
// before the first step.
FieldSim::FieldSim(const std::string& register_path, FieldPins pins) : regs_(register_path), pins_(pins) {
  std::lock_guard<std::mutex> lk(mu_);
  WriteInputsLocked();
}

FieldSim::~FieldSim() { Stop(); }

void FieldSim::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  // Reset here so that time spent stopped is not counted as barrier travel in the first step.
  last_step_ = Clock::now();
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, milliseconds(5), [&] { return stop_; });
      if (stop_) break;
      // Step takes the mutex itself and runs callbacks, so it must be called with the lock
      // released.
      lk.unlock();
      Step(Clock::now());
      lk.lock();
    }
  });
}

// Joins the simulation thread, so an event callback or scheduled action running on that thread
// must not call it. Start can be called again afterwards.
void FieldSim::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint8_t FieldSim::RelayPin(int n) const {
  switch (n) {
    case 1: return pins_.relay1;
    case 2: return pins_.relay2;
    case 3: return pins_.relay3;
    case 4: return pins_.relay4;
    default: return pins_.relay5;
  }
}

// Needs mu_ held. The limit switches follow from the position: between 0 and 1, with the barrier
// in mid-travel, neither is active.
void FieldSim::WriteInputsLocked() {
  regs_.SetActive(pins_.loop1, loop1_);
  regs_.SetActive(pins_.loop2, loop2_);
  regs_.SetActive(pins_.ticket, ticket_);
  regs_.SetActive(pins_.emergency, help_);
  regs_.SetActive(pins_.limitDown, position_ <= 0.0);
  regs_.SetActive(pins_.limitUp, position_ >= 1.0);
  for (int n = 1; n <= 5; ++n) regs_.SetLevel(RelayPin(n), relay_[n]);
}

// Must be called without mu_, which it locks. The line is stored and waiters are woken before the
// callback runs, unlocked, so the callback may query this object.
void FieldSim::Emit(const std::string& line) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(line);
    fn = on_event_;
  }
  cv_.notify_all();
  if (fn) fn(line);
}

// The action runs in the first Step at or after its time, so nothing happens while no steps are
// made.
void FieldSim::Schedule(milliseconds after, std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  scheduled_.emplace_back(Clock::now() + after, std::move(fn));
}

void FieldSim::Step(Clock::time_point now) {
  std::vector<std::string> lines;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Relay writes since the last step.
    const uint32_t set = regs_.TakeSet0();
    const uint32_t clr = regs_.TakeClear0();
    bool started[3] = {false, false, false};
    for (int n = 1; n <= 5; ++n) {
      const uint32_t bit = 1u << RelayPin(n);
      const bool was = relay_[n];
      bool on = was;
      // The order of the two writes is not known here, so the relay ends off. If it was off
      // before, the pulse is counted now and starts no movement; if it was on, the release below
      // counts it.
      if ((set & bit) && (clr & bit)) {
        // Both within one step: a pulse shorter than the step.
        if (!was) {
          ++pulses_[n];
          if (n == 1 || n == 2) {
            lines.push_back(std::string("[sim gpio] relay") + std::to_string(n) + (n == 1 ? " open" : " close") +
                            " pulse < 5 ms");
          }
        }
        on = false;
      } else if (set & bit) {
        on = true;
      } else if (clr & bit) {
        on = false;
      }
      if (on == was) continue;
      relay_[n] = on;
      if (n == 1 || n == 2) {
        if (on) {
          // Movement starts on the change to on; a relay that stays energised does not start it
          // again.
          relay_since_[n] = now;
          started[n] = true;
        } else {
          ++pulses_[n];
          // Integer division does the rounding that follows: 487 ms is shown as 500, 43 ms as 40.
          long ms = std::chrono::duration_cast<milliseconds>(now - relay_since_[n]).count();
          // The model sees the relay at its 5 ms steps: show the length to the nearest
          // 50 ms (10 ms for short pulses), as a meter on the relay would.
          ms = ms >= 100 ? (ms + 25) / 50 * 50 : (ms + 5) / 10 * 10;
          lines.push_back(std::string("[sim gpio] relay") + std::to_string(n) + (n == 1 ? " open" : " close") +
                          " pulse " + std::to_string(ms) + " ms");
        }
      } else if (n == 4) {
        lines.push_back(on ? "[sim gpio] lamp green" : "[sim gpio] lamp red");
      } else {
        lines.push_back(std::string("[sim gpio] spare relay") + std::to_string(n) + (on ? " on" : " off"));
      }
    }
    // A pulse starts the barrier moving; the open command wins when both relays are
    // energised together (the barrier controller's safety rule).
    int dir = 0;
    // relay_ already holds this step's state, so a close pulse that begins while the open relay is
    // still on raises the barrier.
    if (started[1] || (started[2] && relay_[1])) {
      dir = 1;
    } else if (started[2]) {
      dir = -1;
    }
    if (dir != 0) {
      if (stuck_) {
        lines.push_back("[sim barrier] stuck, does not move");
      } else if (direction_ != dir && !((dir > 0 && position_ >= 1.0) || (dir < 0 && position_ <= 0.0))) {
        direction_ = dir;
        lines.push_back(dir > 0 ? "[sim barrier] rising" : "[sim barrier] lowering");
      }
    }
    // Barrier travel.
    const double dt = std::chrono::duration<double, std::milli>(now - last_step_).count();
    last_step_ = now;
    // A jam keeps direction_, so a barrier stuck in mid-travel goes on once freed.
    if (direction_ != 0 && !stuck_) {
      position_ = std::clamp(position_ + direction_ * dt / static_cast<double>(travel_.count()), 0.0, 1.0);
      if (position_ >= 1.0 && direction_ > 0) {
        direction_ = 0;
        lines.push_back("[sim barrier] up");
      } else if (position_ <= 0.0 && direction_ < 0) {
        direction_ = 0;
        lines.push_back("[sim barrier] down");
      }
    }
    // Scheduled vehicle and button steps.
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
      if (it->first <= now) {
        due.push_back(std::move(it->second));
        it = scheduled_.erase(it);
      } else {
        ++it;
      }
    }
    // After the travel, so the limit switches match the new position.
    WriteInputsLocked();
  }
  // Runs before this step's lines are emitted, so events of these actions come first in the list.
  for (auto& fn : due) fn();
  for (const auto& l : lines) Emit(l);
}

void FieldSim::SetTravelTime(milliseconds t) {
  std::lock_guard<std::mutex> lk(mu_);
  // At least 1 ms, because Step divides by it.
  travel_ = std::max(t, milliseconds(1));
}

void FieldSim::SetBarrierStuck(bool stuck) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stuck_ = stuck;
  }
  Emit(stuck ? "[sim barrier] jammed" : "[sim barrier] free again");
}

// Sets only the direction; the following steps move the barrier at its usual speed, and no relay
// pulse is counted.
void FieldSim::ForceBarrierUp() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    direction_ = 1;
  }
  Emit("[sim barrier] lifted by hand");
}

void FieldSim::ForceBarrierDown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    direction_ = -1;
  }
  Emit("[sim barrier] pushed down by hand");
}

double FieldSim::BarrierPosition() const {
  std::lock_guard<std::mutex> lk(mu_);
  return position_;
}

// Writes the registers at once, without waiting for the next step.
void FieldSim::SetLoop1(bool occupied) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    loop1_ = occupied;
    WriteInputsLocked();
  }
  Emit(occupied ? "[sim vehicle] on loop 1" : "[sim vehicle] off loop 1");
}

void FieldSim::SetLoop2(bool occupied) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    loop2_ = occupied;
    WriteInputsLocked();
  }
  Emit(occupied ? "[sim vehicle] on loop 2" : "[sim vehicle] off loop 2");
}

void FieldSim::VehicleArrive() { SetLoop1(true); }
void FieldSim::VehicleBackAway() { SetLoop1(false); }

// Expects the vehicle on loop 1 already. Both loops are occupied for the first 700 ms, then loop 2
// alone until 1400 ms.
void FieldSim::VehicleDriveThrough() {
  SetLoop2(true);
  Schedule(milliseconds(700), [this] { SetLoop1(false); });
  Schedule(milliseconds(1400), [this] { SetLoop2(false); });
}

// Returns at once; a later step releases the button and emits no event. Pressing again during the
// hold does not extend it: the first release ends both.
void FieldSim::PressTicket(milliseconds hold) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ticket_ = true;
    WriteInputsLocked();
  }
  Emit("[sim button] ticket pressed");
  Schedule(hold, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    ticket_ = false;
    WriteInputsLocked();
  });
}

void FieldSim::PressHelp(milliseconds hold) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    help_ = true;
    WriteInputsLocked();
  }
  Emit("[sim button] help pressed");
  Schedule(hold, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    help_ = false;
    WriteInputsLocked();
  });
}

// Copies everything under one lock, so the values belong to the same moment, which separate getter
// calls cannot promise.
FieldState FieldSim::State() const {
  std::lock_guard<std::mutex> lk(mu_);
  FieldState s;
  s.position = position_;
  s.direction = direction_;
  s.stuck = stuck_;
  s.loop1 = loop1_;
  s.loop2 = loop2_;
  s.ticket = ticket_;
  s.help = help_;
  std::copy(std::begin(relay_), std::end(relay_), s.relay);
  std::copy(std::begin(pulses_), std::end(pulses_), s.pulses);
  return s;
}

// Relays are numbered from 1; a number outside 1 to 5 gives false.
bool FieldSim::Relay(int n) const {
  std::lock_guard<std::mutex> lk(mu_);
  return n >= 1 && n <= 5 && relay_[n];
}

int FieldSim::Pulses(int relay) const {
  std::lock_guard<std::mutex> lk(mu_);
  return relay >= 1 && relay <= 5 ? pulses_[relay] : 0;
}

std::vector<std::string> FieldSim::Events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

// Matches part of a line: "loop 1" counts both the arrival on it and the departure from it.
size_t FieldSim::CountEvents(const std::string& needle) const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const std::string& e) {
    return e.find(needle) != std::string::npos;
  }));
}

// Searches the whole list, so an event from before the call satisfies it at once.
bool FieldSim::WaitForEvent(const std::string& needle, milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return std::any_of(events_.begin(), events_.end(),
                       [&](const std::string& e) { return e.find(needle) != std::string::npos; });
  });
}

void FieldSim::OnEvent(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_event_ = std::move(fn);
}

}  // namespace zivarar::sim
