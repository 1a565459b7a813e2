/*
 * Prepares the lane's pins, then polls the inputs and turns changes into handler calls, relay
 * switching and indicator reports. Each tick takes one sample, hands it to the dispatcher and
 * carries out the actions that come back in their order. Handlers, relay pulses and indicator
 * reports mostly run as spawned tasks, while one kind of action runs its handler on the polling
 * thread itself. Levels, edges and durations are atomics, as the polling thread, the ticker and
 * outside callers share them. Pins are set up by the factory, so the order is factory, handlers,
 * then Start.
 */
#include "gpio/gpio_handler.h"

#include <unistd.h>

#include <chrono>

#include "common/task.h"
#include "config/global.h"

namespace zivarar::gpio {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kIndicatorPeriod = std::chrono::seconds(5);

uint8_t Pin8(int64_t v) { return static_cast<uint8_t>(v); }

}  // namespace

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
    ::_exit(1);
  }
  return NewGpioHandlerWith(pinout, regs.value());
}

std::unique_ptr<GpioHandler> GpioHandler::NewGpioHandlerWith(const api::Pinout& p,
                                                             std::shared_ptr<Registers> regs) {
  std::unique_ptr<GpioHandler> h(new GpioHandler(std::move(regs)));
  h->pin = GpioPin{Pin8(p.Ticket), Pin8(p.Loop1), Pin8(p.Loop2), Pin8(p.Relay1), Pin8(p.Relay2),
                   Pin8(p.Relay3), Pin8(p.Relay4), Pin8(p.Relay5), Pin8(p.Emergency),
                   Pin8(p.LimitUp), Pin8(p.LimitDown)};
  const GpioPin& pin = h->pin;
  for (uint8_t n : {pin.emergencyPin, pin.ticketPin, pin.loop1Pin, pin.loop2Pin, pin.limitDown, pin.limitUp,
                    pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin}) {
    if (!Registers::ValidPin(n)) Log().Error("pin ", static_cast<int>(n), " is not a GPIO of this SoC; it is ignored");
  }
  Registers& r = *h->regs_;
  // With the pull-up, an open contact reads high; Sample inverts the level, so a closed contact
  // counts as active.
  for (uint8_t n : {pin.emergencyPin, pin.ticketPin, pin.loop1Pin, pin.loop2Pin, pin.limitDown, pin.limitUp}) {
    r.SetPullUp(n);
  }
  for (uint8_t n : {pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin}) r.SetOutput(n);
  // Low is the idle level of the relays: no gate pulse is running and the lamp starts in the state
  // setLedRed gives it.
  for (uint8_t n : {pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin}) r.Write(n, false);
  h->loop2DebouncingTime_ = p.Loop2DebouncingTime;
  h->relayOpenDuration_ = p.RelayOpenDuration;
  h->relayCloseDuration_ = p.RelayCloseDuration;
  Log().Info("RPI pin begun");
  return h;
}

GpioHandler::~GpioHandler() { Stop(); }

void GpioHandler::Start() {
  poller_ = std::jthread([this](std::stop_token st) { Run(st); });
}

// The poller goes first because Run creates ticker_ on that thread; after the join nothing can
// assign it any more. A second call finds neither thread joinable and does nothing. Must not be
// called from a handler that Poll runs directly, since the thread would join itself.
void GpioHandler::Stop() {
  if (poller_.joinable()) {
    poller_.request_stop();
    poller_.join();
  }
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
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

// Bit i stands for the event with value i, so a handler for event 3 adds 8. Begin passes this mask
// on once, so a handler filled in later is not in it.
uint16_t GpioHandler::Registered() const {
  uint16_t m = 0;
  for (size_t i = 0; i < kEventCount; ++i) {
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
  // The task gets its own copy of the function and the samples, so it needs nothing from this
  // object.
  IndicatorFn fn = onIndicatorHandler;
  Spawn([fn, s] { fn(s.loop1, s.loop2, s.emergency, s.ticket, s.limitUp, s.limitDown); });
}

void GpioHandler::Begin(SteadyTime now) { dispatcher_.Begin(now, Registered()); }

bool GpioHandler::Poll(SteadyTime now) {
  // Edge flags last until the next tick at most; a reader on another thread has to look within
  // that time.
  value.loop1Fall = value.loop1Rise = value.loop2Fall = value.loop2Rise = false;
  value.limitDownFall = value.limitDownRise = value.limitTopFall = value.limitTopRise = false;
  value.ticket = value.emergency = false;

  const Samples s = Sample();
  // Levels are stored before any action runs, so a handler started by this tick already sees them
  // through the getters.
  value.loop1 = s.loop1;
  value.loop2 = s.loop2;
  emergency_ = s.emergency;
  ticket_ = s.ticket;
  limitDown_ = s.limitDown;
  limitUp_ = s.limitUp;

  // Only loop 1's computer-vision state takes part in dispatching; that of loop 2 counts in
  // GetLoop2State alone. Both settings are loaded anew, so a change applies from the next tick.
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

  // Comes before the actions, because a handler called directly below may hold up this thread.
  Indicate(s);
  for (const Action& a : r) {
    switch (a.kind) {
      case Action::Kind::kLog: Log().Emit(a.level, a.text); break;
      case Action::Kind::kLampGreen: setLedGreen(); break;
      case Action::Kind::kLampRed: setLedRed(); break;
      case Action::Kind::kStart: Spawn(CallbackOf(a.event)); break;
      // Runs on the polling thread, so no input is sampled until the handler returns. The clock is
      // read again afterwards: if the handler took 3 s, now would be 3 s too early for TicketDone.
      case Action::Kind::kCall:
        CallbackOf(a.event)();
        dispatcher_.TicketDone(SteadyClock::now());
        break;
    }
  }
  return true;
}

void GpioHandler::Run(std::stop_token st) {
  // Tested once, so a handler set later gets reports on changes but no periodic ones. The ticker
  // sleeps first, which puts its first report 5 s after the start.
  if (onIndicatorHandler) {
    ticker_ = std::jthread([this](std::stop_token tst) {
      while (SleepFor(tst, kIndicatorPeriod)) {
        IndicatorFn fn = onIndicatorHandler;
        Samples s = LastSamples();
        Spawn([fn, s] { fn(s.loop1, s.loop2, s.emergency, s.ticket, s.limitUp, s.limitDown); });
      }
    });
  } else {
    Log().Warn("onIndicatorHandler not implemented yet");
  }
  SteadyTime next = SteadyClock::now();
  Begin(next);
  while (!st.stop_requested()) {
    // A fixed 100 ms rate: the time a tick takes does not stretch the period. After a
    // long tick (the ticket callback runs here) the schedule restarts from now.
    next += kTick;
    const SteadyTime now = SteadyClock::now();
    // If the last tick was due at 1000 ms and ended at 1030, the next is at 1100. If it ended at
    // 1350, 1100 has passed and the next is at 1450; missed ticks are not made up.
    if (next < now) next = now + kTick;
    std::this_thread::sleep_until(next);
    // A stop request does not interrupt the sleep, so it is checked again here to avoid one more
    // tick.
    if (st.stop_requested()) break;
    Poll(SteadyClock::now());
  }
}

void GpioHandler::Pulse(uint8_t relay, int64_t ms, const char* text) {
  // The task keeps the register block alive for the whole pulse.
  std::shared_ptr<Registers> regs = regs_;
  // Returns at once; the task times the pulse. Only the pointer text is captured, so it must
  // outlive the task, as a string literal does.
  Spawn([regs, relay, ms, text] {
    Log().Info(text);
    regs->Write(relay, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    regs->Write(relay, false);
  });
}

// The duration is loaded at the call, so a later change affects the next pulse and not a running
// one.
void GpioHandler::OpenGate() { Pulse(pin.relay1Pin, relayOpenDuration_.load(), "Open gate."); }
void GpioHandler::CloseGate() { Pulse(pin.relay2Pin, relayCloseDuration_.load(), "Close gate."); }

// One relay drives both colours: on is green, off is red, so the two can never be lit together by
// these calls.
void GpioHandler::setLedGreen() {
  regs_->Write(pin.relay4Pin, true);
  Log().Info("LED GREEN");
}

void GpioHandler::setLedRed() {
  regs_->Write(pin.relay4Pin, false);
  Log().Info("LED RED");
}

}  // namespace zivarar::gpio
