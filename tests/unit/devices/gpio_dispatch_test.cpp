// The polling tick's dispatch table, driven with explicit times.
#include "devices/gpio_dispatch.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "support/case_name.h"

namespace zivarar::gpio {
namespace {

using std::chrono::milliseconds;

// The switch has no default, so a compiler that checks enum switches can report a new event
// without a name. The return after it serves only values outside the enum.
const char* EventName(Event e) {
  switch (e) {
    case Event::kLoop1Fall: return "loop1Fall";
    case Event::kLoop1Rise: return "loop1Rise";
    case Event::kLoop2Fall: return "loop2Fall";
    case Event::kLoop2Rise: return "loop2Rise";
    case Event::kTicket: return "ticket";
    case Event::kEmergency: return "emergency";
    case Event::kLimitDownFall: return "limitDownFall";
    case Event::kLimitDownRise: return "limitDownRise";
    case Event::kLimitTopFall: return "limitTopFall";
    case Event::kLimitTopRise: return "limitTopRise";
  }
  return "?";
}

// Actions as short texts: "I:text", "W:text", "E:text", "start:event", "call:event",
// "green", "red".
std::vector<std::string> Texts(const TickResult& r) {
  // Turns a tick's actions into plain strings in the order they were issued, so one vector
  // comparison checks kind, level, text and order together, and a mismatch prints readably.
  std::vector<std::string> out;
  for (const Action& a : r) {
    switch (a.kind) {
      case Action::Kind::kLog: {
        // A level other than info or warn is shown as E:.
        const char* l = a.level == logger::Level::kInfo ? "I:" : a.level == logger::Level::kWarn ? "W:" : "E:";
        out.push_back(std::string(l) + a.text);
        break;
      }
      case Action::Kind::kLampGreen: out.push_back("green"); break;
      case Action::Kind::kLampRed: out.push_back("red"); break;
      // Start and call stay distinct because the table relies on it: the ticket handler is
      // expected as call:, every other handler as start:.
      case Action::Kind::kStart: out.push_back(std::string("start:") + EventName(a.event)); break;
      case Action::Kind::kCall: out.push_back(std::string("call:") + EventName(a.event)); break;
    }
  }
  return out;
}

// Input letters: 1 loop 1, 2 loop 2, U limit up, D limit down, T ticket, H help button,
// C loop 1 computer-vision state. Each letter present means active.
struct Step {
  // Steps of a scenario share one dispatcher, so these times must not decrease and each
  // expectation depends on the steps before it.
  int at_ms;             // since Begin
  const char* inputs;
  std::vector<std::string> want;
  bool ticket_done = false;  // the ticket callback returned at this time
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // A mask of the events that have a callback. With 0 the dispatcher still logs the edge but
  // reports the missing handler in place of a start or call.
  uint16_t registered = kAllEvents;
  int64_t debounce_ms = 500;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as raw bytes.
void PrintTo(const Scenario& sc, std::ostream* os) { *os << "scenario \"" << sc.name << "\""; }

// Letters may come in any order, since each is only searched for. The result is filled by
// position: loop 1, loop 2, help, ticket, limit up, limit down. Reordering the fields of Samples
// would silently swap inputs here and in the tests below that write the values out. The
// computer-vision state is not a sample, so it goes out through the pointer.
Samples Parse(const std::string& in, bool* cv) {
  auto has = [&](char c) { return in.find(c) != std::string::npos; };
  *cv = has('C');
  return Samples{has('1'), has('2'), has('H'), has('T'), has('U'), has('D')};
}

class DispatchTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(DispatchTable, Actions) {
  const Scenario& sc = GetParam();
  Dispatcher d;
  const SteadyTime t0 = SteadyClock::now();
  // Beginning with every input inactive makes a letter in the first step count as an edge. Begin
  // also starts the windows that refuse early events, which is why most scenarios wait until 1100
  // ms or later.
  d.Begin(t0, sc.registered, Samples{});
  for (const Step& st : sc.steps) {
    bool cv = false;
    Samples s = Parse(st.inputs, &cv);
    // Time is passed in, so t0 is only a base and the test does not sleep. This makes limits such
    // as 499 against 500 ms exact.
    TickResult r = d.Tick(s, cv, sc.debounce_ms, t0 + milliseconds(st.at_ms));
    EXPECT_EQ(Texts(r), st.want) << sc.name << " at " << st.at_ms << " ms, inputs \"" << st.inputs << "\"";
    // Reported after the tick has been checked and with the same time, as if the ticket callback
    // had returned at once. A later press is then judged against a finished callback.
    if (st.ticket_done) d.TicketDone(t0 + milliseconds(st.at_ms));
  }
}

// A typed empty list, needed where it is an argument of EXPECT_EQ, because a bare pair of braces
// has no type to deduce there.
const std::vector<std::string> kNone;

// Loop 2 shows how windows move. A fall at 1500 and a release at 1800 are 300 ms apart, under the
// 500 ms debounce, so the release is an anomaly and restarts the fall window. The fall at 2500 is
// then only 700 ms old and is refused, though 1000 ms passed since the first one. A release at
// 2000, exactly 500 ms after the fall, is accepted, and one at 1999 is not.
INSTANTIATE_TEST_SUITE_P(
    Gpio, DispatchTable,
    ::testing::Values(
        Scenario{"start-up window refuses a limit switch edge as bouncing first",
                 {{100, "D", {"red", "I:limit down fall", "I:barier closed", "E:limit down bouncing"}},
                  {600, "", {"red", "I:limit down rise", "I:barier opening", "E:too many limit down rise detection"}}}},
        Scenario{"loop 2 released too fast, then re-occupied within a second",
                 {{1500, "2", {"I:loop 2 detected", "start:loop2Fall"}},
                  {1800, "", {"E:loop 2 anomaly. too fast to release"}},
                  {2500, "2", {"I:loop 2 detected", "I:too many loop 2 fall detection"}}}},
        Scenario{"loop 2 released exactly the debouncing time after its fall",
                 {{1500, "2", {"I:loop 2 detected", "start:loop2Fall"}},
                  {2000, "", {"I:loop 2 released", "start:loop2Rise"}}}},
        Scenario{"loop 2 release 1 ms short of the debouncing time",
                 {{1500, "2", {"I:loop 2 detected", "start:loop2Fall"}},
                  {1999, "", {"E:loop 2 anomaly. too fast to release"}}}},
        Scenario{"ticket button with loop 1 free but the computer-vision state set",
                 {{1500, "TC", {"I:ticket button detected", "call:ticket"}, true}}},
        Scenario{"ticket button without a vehicle",
                 {{1500, "T", {"I:ticket button detected", "E:ticket button detected, but loop 1 not detected"}}}},
        Scenario{"two ticket presses 0.6 s apart",
                 {{1100, "1", {"I:loop 1 detected", "start:loop1Fall"}},
                  {1500, "1T", {"I:ticket button detected", "call:ticket"}, true},
                  {1600, "1", kNone},
                  {2100, "1T", {"I:ticket button detected", "E:too many ticket button detection"}}}},
        Scenario{"help button",
                 {{1500, "H", {"I:emergency button detected", "E:emergency button detected, but loop 1 not detected"}},
                  {1600, "", kNone},
                  {1700, "HC", {"I:emergency button detected", "start:emergency"}},
                  {1800, "C", kNone},
                  {2000, "HC", {"I:emergency button detected", "E:too many emergency button detection"}}}},
        Scenario{"limit down chattering",
                 {{2000, "D", {"red", "I:limit down fall", "I:barier closed", "start:limitDownFall"}},
                  {2200, "", {"red", "I:limit down rise", "I:barier opening", "E:limit down bouncing"}}}},
        Scenario{"limit top fall 499 ms and 500 ms after an accepted rise",
                 {{1100, "U", {"green", "I:limit top fall", "I:barier opened", "start:limitTopFall"}},
                  {2200, "", {"green", "I:limit top rise", "I:barier closing", "start:limitTopRise"}},
                  {2699, "U", {"green", "I:limit top fall", "I:barier opened", "E:limit top bouncing"}},
                  {2800, "", {"green", "I:limit top rise", "I:barier closing", "E:too many limit top rise detection"}},
                  {3300, "U", {"green", "I:limit top fall", "I:barier opened", "start:limitTopFall"}}}},
        Scenario{"limit top fall exactly 500 ms after an accepted rise",
                 {{1100, "U", {"green", "I:limit top fall", "I:barier opened", "start:limitTopFall"}},
                  {2200, "", {"green", "I:limit top rise", "I:barier closing", "start:limitTopRise"}},
                  {2700, "U", {"green", "I:limit top fall", "I:barier opened", "start:limitTopFall"}}}},
        Scenario{"refused loop 1 fall abandons the tick: no lamp for the barrier",
                 {{300, "1D", {"I:loop 1 detected", "E:too many loop 1 fall detection"}},
                  {1500, "1D", kNone}}},
        Scenario{"a tick carries several events in table order",
                 {{1500, "12TDU",
                   {"I:loop 1 detected", "start:loop1Fall", "I:loop 2 detected", "start:loop2Fall",
                    "I:ticket button detected", "call:ticket", "red", "I:limit down fall", "I:barier closed",
                    "start:limitDownFall", "green", "I:limit top fall", "I:barier opened", "start:limitTopFall"},
                   true}}},
        Scenario{"no callbacks registered",
                 {{1500, "1", {"I:loop 1 detected", "W:onLoop1Fallhandler not implemented yet"}},
                  {1600, "12", {"I:loop 2 detected", "W:onLoop2Fallhandler not implemented yet"}},
                  {2700, "12T", {"I:ticket button detected", "W:onTicketButtonHandler not implemented yet"}},
                  {2800, "12H", {"I:emergency button detected", "W:onEmergencyButtonHandler not implemented yet"}},
                  {2900, "12DU",
                   {"red", "I:limit down fall", "I:barier closed", "E:onLimitDownFallHandler not implemented yet"}},
                  {3000, "12",
                   {"red", "I:limit down rise", "I:barier opening", "W:onLimitDownRiseHandler not implemented yet"}},
                  {3100, "12U", {"green", "I:limit top fall", "I:barier opened", "W:onLimitTopFallHanlder not implemented yet"}},
                  {3200, "12", {"green", "I:limit top rise", "I:barier closing", "W:onLimitTopRiseHanlder not implemented yet"}},
                  {3300, "1", {"I:loop 2 released", "W:onLoop2Risehandler not implemented yet"}},
                  {3400, "", {"I:loop 1 released", "W:onLoop1Risehandler not implemented yet"}}},
                 0},
        Scenario{"button release and unchanged levels dispatch nothing",
                 {{1500, "", kNone}, {1600, "1", {"I:loop 1 detected", "start:loop1Fall"}},
                  {1700, "1", kNone}}}),
    testing::NameOfCase());

// What is already there at start-up is the first sample: no edge for the start-up windows
// to refuse, but a vehicle on loop 1 starts its cycle and a barrier down is reported.
TEST(GpioDispatch, FirstSampleIsThePreviousLevels) {
  // These cases look at what Begin itself returns. Only loop 1 and limit down produce actions from
  // the first sample; loop 2, the ticket and help buttons and limit up are taken over without a
  // word, as U2TH shows.
  struct Case {
    const char* inputs;
    uint16_t registered;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", kAllEvents, {}},
      {"1D", kAllEvents,
       {"I:loop 1 detected", "start:loop1Fall", "red", "I:limit down fall", "I:barier closed", "start:limitDownFall"}},
      {"U2TH", kAllEvents, {}},
      {"1", 0, {"I:loop 1 detected", "W:onLoop1Fallhandler not implemented yet"}},
  };
  for (const Case& c : cases) {
    // A new dispatcher for each case, because Begin's sample becomes the previous levels and would
    // otherwise mix with those of the case before.
    Dispatcher d;
    const SteadyTime t0 = SteadyClock::now();
    bool cv = false;
    const Samples first = Parse(c.inputs, &cv);
    TickResult r = d.Begin(t0, c.registered, first);
    EXPECT_EQ(Texts(r), c.want) << c.inputs;
    // The flag tells that some input is active, not that something was dispatched. U2TH returns no
    // action and still counts as changed.
    EXPECT_EQ(r.changed, std::string(c.inputs) != "") << c.inputs;
    EXPECT_EQ(d.previous(), first) << c.inputs;
    // The same levels a tick later are no edge; the vehicle leaving is.
    EXPECT_EQ(Texts(d.Tick(first, false, 500, t0 + milliseconds(100))), kNone) << c.inputs;
  }
  Dispatcher d;
  const SteadyTime t0 = SteadyClock::now();
  // By position this is loop 1 and limit down active. In the next tick only loop 1 goes inactive,
  // so its release is the single event and the barrier that stays down is not reported again.
  d.Begin(t0, kAllEvents, Samples{true, false, false, false, false, true});
  EXPECT_EQ(Texts(d.Tick(Samples{false, false, false, false, false, true}, false, 500, t0 + milliseconds(1500))),
            (std::vector<std::string>{"I:loop 1 released", "start:loop1Rise"}));
}

TEST(GpioDispatch, ChangedFlagFollowsEveryInput) {
  Dispatcher d;
  const SteadyTime t0 = SteadyClock::now();
  d.Begin(t0, kAllEvents, Samples{});
  EXPECT_FALSE(d.Tick({}, false, 500, t0 + milliseconds(100)).changed);
  // The fourth value is the ticket button. Only the flag and the edge are checked, so the case
  // holds whether or not the dispatcher accepts a press this early.
  TickResult press = d.Tick({false, false, false, true, false, false}, false, 500, t0 + milliseconds(200));
  EXPECT_TRUE(press.changed);
  EXPECT_TRUE(press.edges.ticket);
  // Letting go of a button is a changed input but not an edge, so the result carries the flag with
  // no actions. Code that watches the inputs must use the flag and not the action count.
  TickResult release = d.Tick({}, false, 500, t0 + milliseconds(300));
  EXPECT_TRUE(release.changed);
  EXPECT_FALSE(release.edges.Any());
  EXPECT_EQ(release.count, 0u);
}

TEST(GpioDispatch, AnomalyRestartsTheLoop2FallWindow) {
  Dispatcher d;
  const SteadyTime t0 = SteadyClock::now();
  d.Begin(t0, kAllEvents, Samples{});
  // The values left out of the braces are false, so this is loop 2 alone. The fall is accepted at
  // 1500 and the release 200 ms later is under the 500 ms debounce.
  d.Tick({false, true}, false, 500, t0 + milliseconds(1500));
  d.Tick({}, false, 500, t0 + milliseconds(1700));
  // The stored time is that of the anomaly, 1700, and not that of the accepted fall, 1500. The
  // table's scenario of loop 2 being re-occupied depends on this.
  EXPECT_EQ(d.lastRun(Event::kLoop2Fall), t0 + milliseconds(1700));
}

}  // namespace
}  // namespace zivarar::gpio
