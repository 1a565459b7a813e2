/*
 * Compares each sample with the one before and turns the differences into a list of actions for
 * the caller to carry out. Begin has to run before the first Tick, since it sets the previous
 * sample, the callback mask and the last-run times that the windows are measured from. Tick then
 * goes through the inputs in a fixed order; an edge is logged, checked for a callback and against
 * its time windows, and only then started. A refusal before the last step ends the tick, so the
 * order of the steps is also their priority.
 */
#include "devices/gpio_dispatch.h"

namespace zivarar::gpio {

namespace {

using logger::Level;
using std::chrono::milliseconds;

Action Log(Level level, const char* text) { return {Action::Kind::kLog, level, text, Event::kLoop1Fall}; }
Action Start(Event e) { return {Action::Kind::kStart, Level::kInfo, nullptr, e}; }

}  // namespace

TickResult Dispatcher::Begin(SteadyTime now, uint16_t registered, const Samples& first) {
  // This also stamps the callbacks started below, so they need no stamp of their own. An edge of
  // the same kind less than one second after Begin is refused as a repeat.
  last_.fill(now);
  prev_ = first;
  registered_ = registered;
  TickResult r;
  r.samples = first;
  // There is no earlier sample here, so the comparison is with all inputs inactive.
  r.changed = !(first == Samples{});
  auto has = [&](Event ev) { return (registered_ & Bit(ev)) != 0; };
  if (first.loop1) {
    r.Add(Log(Level::kInfo, "loop 1 detected"));
    if (has(Event::kLoop1Fall)) {
      r.Add(Start(Event::kLoop1Fall));
    } else {
      r.Add(Log(Level::kWarn, "onLoop1Fallhandler not implemented yet"));
    }
  }
  if (first.limitDown) {
    r.Add({Action::Kind::kLampRed});
    r.Add(Log(Level::kInfo, "limit down fall"));
    r.Add(Log(Level::kInfo, "barier closed"));
    if (has(Event::kLimitDownFall)) {
      r.Add(Start(Event::kLimitDownFall));
    } else {
      r.Add(Log(Level::kError, "onLimitDownFallHandler not implemented yet"));
    }
  }
  return r;
}

TickResult Dispatcher::Tick(const Samples& s, bool loop1Cv, int64_t loop2DebouncingMs, SteadyTime now) {
  // At most 16 actions are queued in one tick: two each for loop 1, loop 2, ticket and emergency,
  // four for each limit switch. Keep new steps within the 24 slots, because Add drops what does
  // not fit.
  TickResult r;
  r.samples = s;
  Edges& e = r.edges;
  // Active means the level is low, so false to true is a fall and true to false a rise. The two
  // buttons have only the press edge; letting go produces none.
  e.loop1Fall = !prev_.loop1 && s.loop1;
  e.loop1Rise = prev_.loop1 && !s.loop1;
  e.loop2Fall = !prev_.loop2 && s.loop2;
  e.loop2Rise = prev_.loop2 && !s.loop2;
  e.limitDownFall = !prev_.limitDown && s.limitDown;
  e.limitDownRise = prev_.limitDown && !s.limitDown;
  e.limitTopFall = !prev_.limitUp && s.limitUp;
  e.limitTopRise = prev_.limitUp && !s.limitUp;
  e.ticket = !prev_.ticket && s.ticket;
  e.emergency = !prev_.emergency && s.emergency;
  r.changed = !(prev_ == s);
  // Stored before any return, so an edge is seen in one tick only. A refused edge is not tried
  // again while the input stays active.
  prev_ = s;
  // A button release ends here with changed set but no actions.
  if (!e.Any()) return r;

  auto has = [&](Event ev) { return (registered_ & Bit(ev)) != 0; };
  auto& last = last_;
  auto since = [&](Event ev) { return now - last[static_cast<size_t>(ev)]; };
  // The one-second windows compare the elapsed time itself; the 500 ms and debouncing
  // windows compare whole elapsed milliseconds.
  auto withinSecond = [&](Event ev) { return since(ev) < std::chrono::seconds(1); };
  auto wholeMs = [&](Event ev) { return std::chrono::duration_cast<milliseconds>(since(ev)).count(); };
  // Only a started callback is stamped, so refused edges do not lengthen the window: after a start
  // at 5.0 s, an edge at 5.6 s is refused and one at 6.1 s is started.
  auto start = [&](Event ev) {
    r.Add(Start(ev));
    last[static_cast<size_t>(ev)] = now;
  };

  // a / a': loop 1.
  if (e.loop1Fall) {
    r.Add(Log(Level::kInfo, "loop 1 detected"));
    // Add returns nothing, so the comma expression queues the log and then returns r. Leaving here
    // also skips a loop 2, button or limit edge found in the same sample.
    if (!has(Event::kLoop1Fall)) return r.Add(Log(Level::kWarn, "onLoop1Fallhandler not implemented yet")), r;
    if (withinSecond(Event::kLoop1Fall)) return r.Add(Log(Level::kError, "too many loop 1 fall detection")), r;
    start(Event::kLoop1Fall);
  } else if (e.loop1Rise) {
    r.Add(Log(Level::kInfo, "loop 1 released"));
    if (!has(Event::kLoop1Rise)) return r.Add(Log(Level::kWarn, "onLoop1Risehandler not implemented yet")), r;
    if (withinSecond(Event::kLoop1Rise)) return r.Add(Log(Level::kError, "too many loop 1 rise detection")), r;
    start(Event::kLoop1Rise);
  }

  // b / b': loop 2.
  if (e.loop2Fall) {
    r.Add(Log(Level::kInfo, "loop 2 detected"));
    if (!has(Event::kLoop2Fall)) return r.Add(Log(Level::kWarn, "onLoop2Fallhandler not implemented yet")), r;
    if (withinSecond(Event::kLoop2Fall)) return r.Add(Log(Level::kInfo, "too many loop 2 fall detection")), r;
    start(Event::kLoop2Fall);
  } else if (e.loop2Rise) {
    // The time runs from the last stamp of loop 2 fall, and this check comes before the callback
    // check, so it applies even when no release callback is registered.
    if (wholeMs(Event::kLoop2Fall) < loop2DebouncingMs) {
      r.Add(Log(Level::kError, "loop 2 anomaly. too fast to release"));
      // A release that is too fast restarts the window. With 300 ms debouncing, a fall started at
      // 2000 ms and a release at 2200 ms, another release before 2500 ms is again too fast, and a
      // new fall is refused until 3200 ms.
      last[static_cast<size_t>(Event::kLoop2Fall)] = now;
      return r;
    }
    r.Add(Log(Level::kInfo, "loop 2 released"));
    if (!has(Event::kLoop2Rise)) return r.Add(Log(Level::kWarn, "onLoop2Risehandler not implemented yet")), r;
    if (withinSecond(Event::kLoop2Rise)) return r.Add(Log(Level::kError, "too many loop 2 rise detection")), r;
    start(Event::kLoop2Rise);
  }

  // Taken from the present levels, not from edges, so a vehicle that arrived many ticks ago still
  // enables the buttons.
  const bool loop1Occupied = s.loop1 || loop1Cv;

  // c: ticket button; its handling comes before the events after it.
  if (e.ticket) {
    r.Add(Log(Level::kInfo, "ticket button detected"));
    if (!has(Event::kTicket)) return r.Add(Log(Level::kWarn, "onTicketButtonHandler not implemented yet")), r;
    if (!loop1Occupied) return r.Add(Log(Level::kError, "ticket button detected, but loop 1 not detected")), r;
    if (withinSecond(Event::kTicket)) return r.Add(Log(Level::kError, "too many ticket button detection")), r;
    // Not stamped here, unlike the other events: TicketDone sets the time, so the one-second
    // window runs from the callback's return. If that is at 8.0 s, a press at 8.7 s is refused.
    r.Add({Action::Kind::kCall, Level::kInfo, nullptr, Event::kTicket});
  }

  // d: help button.
  if (e.emergency) {
    r.Add(Log(Level::kInfo, "emergency button detected"));
    if (!has(Event::kEmergency)) return r.Add(Log(Level::kWarn, "onEmergencyButtonHandler not implemented yet")), r;
    if (!loop1Occupied) return r.Add(Log(Level::kError, "emergency button detected, but loop 1 not detected")), r;
    if (withinSecond(Event::kEmergency)) return r.Add(Log(Level::kError, "too many emergency button detection")), r;
    start(Event::kEmergency);
  }

  // e / e': bottom limit switch; the lamp turns red on either edge.
  if (e.limitDownFall) {
    // Queued ahead of the checks, so the lamp and the logs follow the switch even when the
    // callback is refused.
    r.Add({Action::Kind::kLampRed});
    r.Add(Log(Level::kInfo, "limit down fall"));
    r.Add(Log(Level::kInfo, "barier closed"));
    if (!has(Event::kLimitDownFall)) return r.Add(Log(Level::kError, "onLimitDownFallHandler not implemented yet")), r;
    // Two windows apply: 500 ms since the opposite edge was last started, and one second since
    // this edge was. With a rise started at 10.0 s, a fall at 10.3 s counts as bouncing.
    if (wholeMs(Event::kLimitDownRise) < 500) return r.Add(Log(Level::kError, "limit down bouncing")), r;
    if (withinSecond(Event::kLimitDownFall)) return r.Add(Log(Level::kError, "too many limit down fall detection")), r;
    start(Event::kLimitDownFall);
  } else if (e.limitDownRise) {
    r.Add({Action::Kind::kLampRed});
    r.Add(Log(Level::kInfo, "limit down rise"));
    r.Add(Log(Level::kInfo, "barier opening"));
    if (!has(Event::kLimitDownRise)) return r.Add(Log(Level::kWarn, "onLimitDownRiseHandler not implemented yet")), r;
    if (wholeMs(Event::kLimitDownFall) < 500) return r.Add(Log(Level::kError, "limit down bouncing")), r;
    if (withinSecond(Event::kLimitDownRise)) return r.Add(Log(Level::kError, "too many limit down rise detection")), r;
    start(Event::kLimitDownRise);
  }

  // f / f': top limit switch; the lamp turns green on either edge. Last step: nothing
  // follows, so a refusal only logs.
  if (e.limitTopFall) {
    r.Add({Action::Kind::kLampGreen});
    r.Add(Log(Level::kInfo, "limit top fall"));
    r.Add(Log(Level::kInfo, "barier opened"));
    // An else-if chain in place of returns, with the same order of checks: callback present,
    // opposite edge, same edge, start.
    if (!has(Event::kLimitTopFall)) r.Add(Log(Level::kWarn, "onLimitTopFallHanlder not implemented yet"));
    else if (wholeMs(Event::kLimitTopRise) < 500) r.Add(Log(Level::kError, "limit top bouncing"));
    else if (withinSecond(Event::kLimitTopFall)) r.Add(Log(Level::kError, "too many limit top fall detection"));
    else start(Event::kLimitTopFall);
  } else if (e.limitTopRise) {
    r.Add({Action::Kind::kLampGreen});
    r.Add(Log(Level::kInfo, "limit top rise"));
    r.Add(Log(Level::kInfo, "barier closing"));
    // With a top fall started at 20.0 s, a rise at 20.4 s is bouncing; at 20.5 s it passes that
    // check and only the one-second window since the last started rise remains.
    if (!has(Event::kLimitTopRise)) r.Add(Log(Level::kWarn, "onLimitTopRiseHanlder not implemented yet"));
    else if (wholeMs(Event::kLimitTopFall) < 500) r.Add(Log(Level::kError, "limit top bouncing"));
    else if (withinSecond(Event::kLimitTopRise)) r.Add(Log(Level::kError, "too many limit top rise detection"));
    else start(Event::kLimitTopRise);
  }
  return r;
}

}  // namespace zivarar::gpio
