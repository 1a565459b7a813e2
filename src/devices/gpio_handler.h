// The lane's field wiring: six inputs sampled every 100 ms and turned into events for
// the lane's handlers, the two barrier relays, the lamp relay and the computer-vision
// loop states.
//
// Callbacks are plain function values; fill them before Start() (the polling thread
// reads them without a lock). An absent callback is logged at every occurrence of its
// event and the event is dropped.
//
// The callbacks are called on the polling thread and must return at once: the lane's
// hand the event to its executor, which holds the events seen while a ticket handling
// runs. Once the ticket handling has returned the lane says so (TicketHandled): the
// ticket button's window of one second counts from then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/parameters.h"
#include "base/error.h"
#include "devices/gpio_dispatch.h"
#include "hal/gpio_registers.h"
#include "base/logger.h"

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

// Pin number of a wire that names no GPIO of the SoC: never read as active, never written.
inline constexpr uint8_t kNoPin = 0xFF;
// The pin a configured number names: numbers outside the SoC's GPIOs give kNoPin (they
// are checked before they are narrowed to 8 bits).
uint8_t PinOf(int64_t number);

// The relays as one bank: every write goes through it, and once it is released (the
// process is stopping) no relay is driven high again.
class RelayBank {
 public:
  explicit RelayBank(std::shared_ptr<Registers> regs) : regs_(std::move(regs)) {}
  void Write(uint8_t pin, bool high);
  // Drives the given relays low and keeps every relay low from now on.
  void Release(std::initializer_list<uint8_t> pins);

 private:
  std::mutex mu_;
  bool released_ = false;
  std::shared_ptr<Registers> regs_;
};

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

  // Told (on the polling thread, or on the caller of SetLoop1CvState) whenever the loop 1
  // state that GetLoop1State reports may have changed; must return at once.
  std::function<void()> onLoop1Change;

  // The polling loop (100 ms tick) with the indicator's report every 5 s; runs until st is
  // asked to stop (never, in the process).
  void Run(std::stop_token st = {});
  // Run on a thread of the handler's own (stopped and joined by the destructor).
  void Start();
  void Stop();

  // One tick at now without the sleep: sample, edges, dispatch. True when some input
  // changed.
  bool Poll(SteadyTime now);
  // Set-up of the polling loop at now: the first sample becomes the previous levels and
  // is dispatched for what is already there (Run does it).
  void Begin(SteadyTime now);

  // The ticket button's handling returned at t.
  void TicketHandled(SteadyTime t) { ticketDone_.store(t.time_since_epoch().count()); }

  void OpenGate();
  void CloseGate();
  void setLedGreen();
  void setLedRed();
  // Drives all five relays low and keeps them low for the rest of the process (a pulse
  // under way is not completed high again). For the stop on a signal.
  void ReleaseRelays();

  bool GetLoop1State() const { return value.loop1.load() || value.loop1CV.load(); }
  bool GetLoop2State() const { return value.loop2.load() || value.loop2CV.load(); }
  bool GetLimitUpState() const { return !regs_->Level(pin.limitUp); }
  bool GetLimitDownState() const { return !regs_->Level(pin.limitDown); }
  void SetLoop1CvState(bool v) {
    if (value.loop1CV.exchange(v) != v && onLoop1Change) onLoop1Change();
  }
  void SetLoop2CvState(bool v) { value.loop2CV.store(v); }

  void SetLoop2DebouncingTime(int64_t ms) { loop2DebouncingTime_.store(ms); }
  void SetRelayOpenDuration(int64_t ms) { relayOpenDuration_.store(ms); }
  void SetRelayCloseDuration(int64_t ms) { relayCloseDuration_.store(ms); }
  int64_t loop2DebouncingTime() const { return loop2DebouncingTime_.load(); }
  int64_t relayOpenDuration() const { return relayOpenDuration_.load(); }
  int64_t relayCloseDuration() const { return relayCloseDuration_.load(); }

  // The most recent physical samples (what the indicator reports).
  Samples LastSamples() const;
  // When the poller last sampled the inputs; nullopt before the first sample. A poller
  // that stops sampling is a blind lane (the service watchdog looks here).
  std::optional<SteadyTime> LastSampleTime() const {
    const int64_t t = lastSample_.load(std::memory_order_relaxed);
    if (t == 0) return std::nullopt;
    return SteadyTime(SteadyClock::duration(t));
  }

 private:
  explicit GpioHandler(std::shared_ptr<Registers> regs)
      : regs_(regs), relays_(std::make_shared<RelayBank>(std::move(regs))) {}
  Samples Sample() const;
  // Stores a sample as the latest levels.
  void Store(const Samples& s);
  // Carries out a tick's actions in order.
  void Execute(const TickResult& r);
  void Pulse(uint8_t relay, int64_t ms, const char* text);
  void Indicate(const Samples& s);
  uint16_t Registered() const;
  const std::function<void()>& CallbackOf(Event e) const;

  std::shared_ptr<Registers> regs_;
  std::shared_ptr<RelayBank> relays_;
  std::atomic<int64_t> loop2DebouncingTime_{0};
  std::atomic<int64_t> relayOpenDuration_{0};
  std::atomic<int64_t> relayCloseDuration_{0};
  // Sample cells of the four non-loop inputs, read by whoever asks for the last samples.
  std::atomic<bool> emergency_{false}, ticket_{false}, limitUp_{false}, limitDown_{false};
  Dispatcher dispatcher_;
  // When the last ticket handling returned (steady clock ticks; 0: none since the last
  // look), handed from the lane to the polling thread.
  std::atomic<int64_t> ticketDone_{0};
  std::atomic<int64_t> lastSample_{0};  // steady clock ticks of the last sample
  std::jthread poller_;
};

}  // namespace zivarar::gpio
