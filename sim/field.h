// The physical side of the virtual lane on the GPIO register file: the barrier (moved by
// the open and close relay pulses, with its two limit switches), the loop detectors
// driven by a vehicle model, the two buttons, and the relays and lamp read back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/parameters.h"
#include "register_file.h"

namespace zivarar::sim {

// BCM numbers of the lane's wiring (those of the fake gate profiles).
struct FieldPins {
  uint8_t loop1 = 17, loop2 = 27, limitUp = 22, limitDown = 23;
  uint8_t relay1 = 5, relay2 = 6, relay3 = 13, relay4 = 19, relay5 = 26;
  uint8_t emergency = 24, ticket = 25;
};

// The pin-out that wires a GPIO handler to these pins (timings left at their defaults).
api::Pinout PinoutOf(const FieldPins& pins = {});

// Everything the field shows at one instant, read under one lock.
struct FieldState {
  double position = 0.0;  // barrier: 0 = down, 1 = up
  int direction = 0;      // -1 lowering, 0 still, +1 rising
  bool stuck = false;
  bool loop1 = false, loop2 = false, ticket = false, help = false;
  bool relay[6] = {};     // 1..5
  int pulses[6] = {};     // completed pulses, 1..5
  bool limitUp() const { return position >= 1.0; }
  bool limitDown() const { return position <= 0.0; }
};

class FieldSim {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FieldSim(const std::string& register_path, FieldPins pins = {});
  ~FieldSim();
  FieldSim(const FieldSim&) = delete;
  FieldSim& operator=(const FieldSim&) = delete;

  bool ok() const { return regs_.ok(); }
  const std::string& path() const { return regs_.path(); }
  RegisterFile& registers() { return regs_; }
  const FieldPins& pins() const { return pins_; }

  // The model's thread (5 ms steps). The constructor leaves the barrier down and the
  // loops free; inputs written before Start are seen by the controller at once.
  void Start();
  void Stop();

  // Barrier.
  void SetTravelTime(std::chrono::milliseconds t);
  void SetBarrierStuck(bool stuck);   // a stuck barrier ignores the relay pulses
  void ForceBarrierUp();              // lifted by hand, no relay involved
  void ForceBarrierDown();
  // 0 = down, 1 = up.
  double BarrierPosition() const;
  bool BarrierUp() const { return BarrierPosition() >= 1.0; }
  bool BarrierDown() const { return BarrierPosition() <= 0.0; }

  // Vehicle and buttons.
  void VehicleArrive();                 // loop 1 occupied
  void VehicleDriveThrough();           // onto loop 2, off loop 1, off loop 2
  void VehicleBackAway();               // loop 1 free again
  void SetLoop1(bool occupied);
  void SetLoop2(bool occupied);
  void PressTicket(std::chrono::milliseconds hold = std::chrono::milliseconds(300));
  void PressHelp(std::chrono::milliseconds hold = std::chrono::milliseconds(300));

  // Read-back.
  FieldState State() const;
  bool Relay(int n) const;              // 1..5
  bool LampGreen() const { return Relay(4); }
  int Pulses(int relay) const;          // completed pulses of relay 1 or 2
  std::vector<std::string> Events() const;
  size_t CountEvents(const std::string& needle) const;
  bool WaitForEvent(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Called for every event line, e.g. "[sim gpio] relay1 open pulse 300 ms".
  void OnEvent(std::function<void(const std::string&)> fn);

 private:
  void Step(Clock::time_point now);
  void Emit(const std::string& line);
  void Schedule(std::chrono::milliseconds after, std::function<void()> fn);
  void WriteInputsLocked();
  uint8_t RelayPin(int n) const;

  RegisterFile regs_;
  FieldPins pins_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false;

  // Barrier: position 0..1, direction -1/0/+1.
  double position_ = 0.0;
  int direction_ = 0;
  bool stuck_ = false;
  std::chrono::milliseconds travel_{1500};
  Clock::time_point last_step_{};

  bool loop1_ = false, loop2_ = false, ticket_ = false, help_ = false;
  bool relay_[6] = {};
  Clock::time_point relay_since_[6] = {};
  int pulses_[6] = {};

  std::vector<std::pair<Clock::time_point, std::function<void()>>> scheduled_;
  std::vector<std::string> events_;
  std::function<void(const std::string&)> on_event_;
};

}  // namespace zivarar::sim
