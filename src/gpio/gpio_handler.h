// The lane's field wiring: six inputs sampled every 100 ms and turned into events for
// the lane's handlers, the two barrier relays, the lamp relay and the computer-vision
// loop states.
//
// Callbacks are plain function values; fill them before Start() (the polling thread
// reads them without a lock). An absent callback is logged at every occurrence of its
// event and the event is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "api/parameters.h"
#include "common/error.h"
#include "gpio/dispatch.h"
#include "gpio/registers.h"
#include "logger/sync.h"

namespace zivarar::gpio {

logger::LoggerSync& Log();  // "GPIO"

struct GpioPin {
  uint8_t ticketPin = 0;
  uint8_t loop1Pin = 0;
  uint8_t loop2Pin = 0;
  uint8_t relay1Pin = 0;
  uint8_t relay2Pin = 0;
  uint8_t relay3Pin = 0;
  uint8_t relay4Pin = 0;
  uint8_t relay5Pin = 0;
  uint8_t emergencyPin = 0;
  uint8_t limitUp = 0;
  uint8_t limitDown = 0;
};

// Levels and edges; each flag is read and written whole across threads.
struct GpioValue {
  std::atomic<bool> loop1{false};
  std::atomic<bool> loop1CV{false};
  std::atomic<bool> loop1Fall{false}, loop1Rise{false};
  std::atomic<bool> loop2{false};
  std::atomic<bool> loop2CV{false};
  std::atomic<bool> loop2Fall{false}, loop2Rise{false};
  std::atomic<bool> limitDownFall{false}, limitDownRise{false}, limitTopFall{false}, limitTopRise{false};
  std::atomic<bool> ticket{false}, emergency{false};
};

using IndicatorFn = std::function<void(bool loop1, bool loop2, bool emergency, bool ticket,
                                       bool limitUp, bool limitDown)>;

class GpioHandler {
 public:
  // Maps the registers and prepares the pins; on a mapping failure logs the error and
  // ends the process with status 1 before any relay is touched.
  static std::unique_ptr<GpioHandler> NewGpioHandler(const api::Pinout& pinout);
  // Same over a given register block (tests, the register-file seam).
  static std::unique_ptr<GpioHandler> NewGpioHandlerWith(const api::Pinout& pinout,
                                                         std::shared_ptr<Registers> regs);
  ~GpioHandler();
  GpioHandler(const GpioHandler&) = delete;
  GpioHandler& operator=(const GpioHandler&) = delete;

  GpioPin pin;
  GpioValue value;
  std::function<void()> onEmergencyButtonHandler;
  std::function<void()> onTicketButtonHandler;
  std::function<void()> onLoop1FallHandler, onLoop1RiseHandler;
  std::function<void()> onLoop2FallHandler, onLoop2RiseHandler;
  std::function<void()> onLimitDownFallHandler, onLimitDownRiseHandler;
  std::function<void()> onLimitTopFallHanlder, onLimitTopRiseHanlder;
  IndicatorFn onIndicatorHandler;

  // The polling loop (100 ms tick) with the 5 s indicator ticker; runs until st is
  // asked to stop (never, in the process).
  void Run(std::stop_token st = {});
  // Run on a thread of the handler's own (stopped and joined by the destructor).
  void Start();
  void Stop();

  // One tick at now without the sleep: sample, edges, dispatch. True when some input
  // changed.
  bool Poll(SteadyTime now);
  // Set-up of the polling loop at now (Run does it).
  void Begin(SteadyTime now);

  void OpenGate();
  void CloseGate();
  void setLedGreen();
  void setLedRed();

  bool GetLoop1State() const { return value.loop1.load() || value.loop1CV.load(); }
  bool GetLoop2State() const { return value.loop2.load() || value.loop2CV.load(); }
  bool GetLimitUpState() const { return !regs_->Level(pin.limitUp); }
  bool GetLimitDownState() const { return !regs_->Level(pin.limitDown); }
  void SetLoop1CvState(bool v) { value.loop1CV.store(v); }
  void SetLoop2CvState(bool v) { value.loop2CV.store(v); }

  void SetLoop2DebouncingTime(int64_t ms) { loop2DebouncingTime_.store(ms); }
  void SetRelayOpenDuration(int64_t ms) { relayOpenDuration_.store(ms); }
  void SetRelayCloseDuration(int64_t ms) { relayCloseDuration_.store(ms); }
  int64_t loop2DebouncingTime() const { return loop2DebouncingTime_.load(); }
  int64_t relayOpenDuration() const { return relayOpenDuration_.load(); }
  int64_t relayCloseDuration() const { return relayCloseDuration_.load(); }

  // The most recent physical samples (what the indicator reports).
  Samples LastSamples() const;

 private:
  explicit GpioHandler(std::shared_ptr<Registers> regs) : regs_(std::move(regs)) {}
  Samples Sample() const;
  void Pulse(uint8_t relay, int64_t ms, const char* text);
  void Indicate(const Samples& s);
  uint16_t Registered() const;
  const std::function<void()>& CallbackOf(Event e) const;

  std::shared_ptr<Registers> regs_;
  std::atomic<int64_t> loop2DebouncingTime_{0};
  std::atomic<int64_t> relayOpenDuration_{0};
  std::atomic<int64_t> relayCloseDuration_{0};
  // Sample cells of the four non-loop inputs, shared with the ticker.
  std::atomic<bool> emergency_{false}, ticket_{false}, limitUp_{false}, limitDown_{false};
  Dispatcher dispatcher_;
  std::jthread poller_;
  std::jthread ticker_;
};

}  // namespace zivarar::gpio
