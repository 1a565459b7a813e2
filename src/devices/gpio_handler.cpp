/*
 * Turns pin levels into lane events and drives the barrier and lamp relays. One polling thread
 * samples the six inputs every 100 ms, stores the levels in atomics that other threads read, and
 * hands the sample to the dispatcher, whose actions it then carries out in order. After set-up,
 * relay writes go through one shared bank, so a stop can shut them off while a pulse is still
 * running. Callbacks must be in place before polling begins, because the dispatcher is told just
 * once which ones exist.
 */
#include "devices/gpio_handler.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/task.h"
#include "base/global.h"

namespace zivarar::gpio {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kIndicatorPeriod = std::chrono::seconds(5);

}  // namespace

uint8_t PinOf(int64_t number) {
  // The range test runs on the full 64-bit number: 273 narrowed first would turn into pin 17.
  return number >= 0 && number < kPinCount ? static_cast<uint8_t>(number) : kNoPin;
}

void RelayBank::Write(uint8_t pin, bool high) {
  // The lock spans the test and the register write, so no release can slip in between and be
  // undone by a late high. Low writes still pass after a release, which lets a pulse finish.
  std::lock_guard<std::mutex> lk(mu_);
  if (released_ && high) return;
  regs_->Write(pin, high);
}

void RelayBank::Release(std::initializer_list<uint8_t> pins) {
  std::lock_guard<std::mutex> lk(mu_);
  // Flag and lows share one lock: a competing high on these pins lands either before and is
  // overwritten here, or after and is dropped by Write.
  released_ = true;
  for (uint8_t p : pins) regs_->Write(p, false);
}

logger::LoggerSync& Log() {
  static logger::LoggerSync log("GPIO", false);
  return log;
}

std::unique_ptr<GpioHandler> GpioHandler::NewGpioHandler(const api::Pinout& pinout) {
  Log().SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
  Log().SetDefaultStyle();
  auto regs = Registers::Map();
  if (!regs.ok()) {
    Log().Error(regs.error().text());
    logger::FlushAndExit(1);
  }
  return NewGpioHandlerWith(pinout, regs.value());
}

std::unique_ptr<GpioHandler> GpioHandler::NewGpioHandlerWith(const api::Pinout& p,
                                                             std::shared_ptr<Registers> regs) {
  std::unique_ptr<GpioHandler> h(new GpioHandler(std::move(regs)));
  for (int64_t n : {p.Emergency, p.Ticket, p.Loop1, p.Loop2, p.LimitDown, p.LimitUp, p.Relay1, p.Relay2, p.Relay3,
                    p.Relay4, p.Relay5}) {
    if (PinOf(n) == kNoPin) Log().Error("pin ", n, " is not a GPIO of this SoC; it is ignored");
  }
  // The values fill GpioPin by position. All fields are uint8_t, so reordering the struct or this
  // list would swap wires without a compile error.
  h->pin = GpioPin{PinOf(p.Ticket), PinOf(p.Loop1), PinOf(p.Loop2), PinOf(p.Relay1), PinOf(p.Relay2),
                   PinOf(p.Relay3), PinOf(p.Relay4), PinOf(p.Relay5), PinOf(p.Emergency),
                   PinOf(p.LimitUp), PinOf(p.LimitDown)};
  const GpioPin& pin = h->pin;
  Registers& r = *h->regs_;
  for (uint8_t n : {pin.emergencyPin, pin.ticketPin, pin.loop1Pin, pin.loop2Pin, pin.limitDown, pin.limitUp}) {
    // Inputs are active low, so the pull-up makes an open contact read high, that is, inactive.
    r.SetPullUp(n);
  }
  for (uint8_t n : {pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin}) r.SetOutput(n);
  for (uint8_t n : {pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin}) r.Write(n, false);
  h->loop2DebouncingTime_ = p.Loop2DebouncingTime;
  h->relayOpenDuration_ = p.RelayOpenDuration;
  h->relayCloseDuration_ = p.RelayCloseDuration;
  Log().Info("RPI pin begun");
  return h;
}

GpioHandler::~GpioHandler() { Stop(); }

void GpioHandler::Start() {
  poller_ = std::jthread([this](std::stop_token st) {
    SetThreadName("poller");
    Run(st);
  });
}

void GpioHandler::Stop() {
  // The test lets the destructor follow an explicit Stop. A callback running on the polling thread
  // must not call this, as the thread would join itself.
  if (poller_.joinable()) {
    poller_.request_stop();
    poller_.join();
  }
}

Samples GpioHandler::Sample() const {
  const Registers& r = *regs_;
  Samples s;
  s.loop1 = !r.Level(pin.loop1Pin);
  s.loop2 = !r.Level(pin.loop2Pin);
  s.emergency = !r.Level(pin.emergencyPin);
  s.ticket = !r.Level(pin.ticketPin);
  s.limitDown = !r.Level(pin.limitDown);
  s.limitUp = !r.Level(pin.limitUp);
  return s;
}

Samples GpioHandler::LastSamples() const {
  return Samples{value.loop1.load(), value.loop2.load(), emergency_.load(),
                 ticket_.load(),     limitUp_.load(),    limitDown_.load()};
}

uint16_t GpioHandler::Registered() const {
  uint16_t m = 0;
  for (size_t i = 0; i < kEventCount; ++i) {
    // Bit i stands for event i: with only the loop 1 rise (1) and ticket (4) callbacks present the
    // mask is 0x12.
    if (CallbackOf(static_cast<Event>(i))) m |= static_cast<uint16_t>(1u << i);
  }
  return m;
}

const std::function<void()>& GpioHandler::CallbackOf(Event e) const {
  switch (e) {
    case Event::kLoop1Fall: return onLoop1FallHandler;
    case Event::kLoop1Rise: return onLoop1RiseHandler;
    case Event::kLoop2Fall: return onLoop2FallHandler;
    case Event::kLoop2Rise: return onLoop2RiseHandler;
    case Event::kTicket: return onTicketButtonHandler;
    case Event::kEmergency: return onEmergencyButtonHandler;
    case Event::kLimitDownFall: return onLimitDownFallHandler;
    case Event::kLimitDownRise: return onLimitDownRiseHandler;
    case Event::kLimitTopFall: return onLimitTopFallHanlder;
    case Event::kLimitTopRise: return onLimitTopRiseHanlder;
  }
  return onLoop1FallHandler;
}

void GpioHandler::Indicate(const Samples& s) {
  if (!onIndicatorHandler) {
    Log().Warn("onIndicatorHandler not implemented yet");
    return;
  }
  onIndicatorHandler(s.loop1, s.loop2, s.emergency, s.ticket, s.limitUp, s.limitDown);
}

void GpioHandler::Store(const Samples& s) {
  // exchange returns the previous level and so reveals a change. The callback waits until all
  // cells are written, so whatever it reads belongs to the new sample.
  const bool loop1Changed = value.loop1.exchange(s.loop1) != s.loop1;
  value.loop2 = s.loop2;
  emergency_ = s.emergency;
  ticket_ = s.ticket;
  limitDown_ = s.limitDown;
  limitUp_ = s.limitUp;
  if (loop1Changed && onLoop1Change) onLoop1Change();
}

void GpioHandler::Begin(SteadyTime now) {
  const Samples s = Sample();
  Store(s);
  lastSample_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  const TickResult r = dispatcher_.Begin(now, Registered(), s);
  if (!r.changed) return;
  Indicate(s);
  Execute(r);
}

bool GpioHandler::Poll(SteadyTime now) {
  // Clearing first makes an edge visible for one tick: the next Poll removes it even when no input
  // changes.
  value.loop1Fall = value.loop1Rise = value.loop2Fall = value.loop2Rise = false;
  value.limitDownFall = value.limitDownRise = value.limitTopFall = value.limitTopRise = false;
  value.ticket = value.emergency = false;

  // Taking and zeroing in one step hands over a return time once. It reaches the dispatcher before
  // Tick, so a press in this very sample is already judged with it.
  if (int64_t done = ticketDone_.exchange(0); done != 0) {
    dispatcher_.TicketDone(SteadyTime(SteadyClock::duration(done)));
  }
  const Samples s = Sample();
  Store(s);
  lastSample_.store(now.time_since_epoch().count(), std::memory_order_relaxed);

  const TickResult r = dispatcher_.Tick(s, value.loop1CV.load(), loop2DebouncingTime_.load(), now);
  if (!r.changed) return false;

  const Edges& e = r.edges;
  value.loop1Fall = e.loop1Fall;
  value.loop1Rise = e.loop1Rise;
  value.loop2Fall = e.loop2Fall;
  value.loop2Rise = e.loop2Rise;
  value.limitDownFall = e.limitDownFall;
  value.limitDownRise = e.limitDownRise;
  value.limitTopFall = e.limitTopFall;
  value.limitTopRise = e.limitTopRise;
  value.ticket = e.ticket;
  value.emergency = e.emergency;

  Indicate(s);
  Execute(r);
  return true;
}

void GpioHandler::Execute(const TickResult& r) {
  for (const Action& a : r) {
    switch (a.kind) {
      case Action::Kind::kLog: Log().Emit(a.level, a.text); break;
      case Action::Kind::kLampGreen: setLedGreen(); break;
      case Action::Kind::kLampRed: setLedRed(); break;
      case Action::Kind::kStart:
      // Calling an empty function would throw std::bad_function_call, so the callbacks present
      // must still match the mask that Begin took from Registered.
      case Action::Kind::kCall: CallbackOf(a.event)(); break;
    }
  }
}

void GpioHandler::Run(std::stop_token st) {
  SteadyTime next = SteadyClock::now();
  Begin(next);
  // The indicator's report every 5 s, changes or not, falls due on the same schedule as
  // the samples (no thread of its own).
  SteadyTime nextIndicator = next + kIndicatorPeriod;
  if (!onIndicatorHandler) Log().Warn("onIndicatorHandler not implemented yet");
  while (!st.stop_requested()) {
    // A fixed 100 ms rate: the time a tick takes does not stretch the period. After a
    // late tick (the machine was busy) the schedule restarts from now.
    next += kTick;
    const SteadyTime now = SteadyClock::now();
    // With next at 1100 ms and now at 1030 the loop sleeps 70 ms. With now at 1250, next becomes
    // 1350: missed ticks are skipped, not run in a burst.
    if (next < now) next = now + kTick;
    std::this_thread::sleep_until(next);
    if (st.stop_requested()) break;
    const SteadyTime at = SteadyClock::now();
    Poll(at);
    if (at >= nextIndicator) {
      // Due at 5.0 s and run at 5.1 s, the next report is at 10.0 s. Run at 12 s instead, 10 s is
      // already past and the next becomes 17 s.
      nextIndicator += kIndicatorPeriod;
      if (nextIndicator <= at) nextIndicator = at + kIndicatorPeriod;
      if (onIndicatorHandler) Indicate(LastSamples());
    }
  }
}

void GpioHandler::Pulse(uint8_t relay, int64_t ms, const char* text) {
  // The task keeps the relay bank alive for the whole pulse.
  std::shared_ptr<RelayBank> relays = relays_;
  // The lambda copies what it needs and does not capture the handler, so it may outlive it. text
  // is kept as a bare pointer and must stay valid, as string literals do. ms was read by the
  // caller, so a changed duration applies from the next pulse.
  Spawn([relays, relay, ms, text] {
    Log().Info(text);
    relays->Write(relay, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    relays->Write(relay, false);
  });
}

void GpioHandler::ReleaseRelays() {
  relays_->Release({pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin});
}

void GpioHandler::OpenGate() { Pulse(pin.relay1Pin, relayOpenDuration_.load(), "Open gate."); }
void GpioHandler::CloseGate() { Pulse(pin.relay2Pin, relayCloseDuration_.load(), "Close gate."); }

void GpioHandler::setLedGreen() {
  // Relay 4 high is green and low is red, so set-up and ReleaseRelays, which both drive it low,
  // leave the lamp on red.
  relays_->Write(pin.relay4Pin, true);
  Log().Info("LED GREEN");
}

void GpioHandler::setLedRed() {
  relays_->Write(pin.relay4Pin, false);
  Log().Info("LED RED");
}

}  // namespace zivarar::gpio
