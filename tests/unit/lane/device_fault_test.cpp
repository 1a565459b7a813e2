// One lost device across the restarts it causes: when the operator is called again and
// how long each start waits before it ends.
#include "lane/device_fault.h"

#include <gtest/gtest.h>

namespace zivarar::control {
namespace {

using namespace std::chrono;

// The plan works from the last episode, the lost device's type, the time and how long the run
// served. The exits count goes up by one while the episode lasts and starts again at 1 for a first
// loss, another device or a run that served a minute. The pause follows that count: 3, 10, 30
// units for exits 1 to 3, and 300 by the tenth.
TEST(DeviceLossPlan, OneCallPerEpisodeAndAPauseThatGrows) {
  const TimePoint t0 = Clock::from_time_t(1798000000);
  // Declared ahead of the table because several rows keep a pointer from printer.type.c_str().
  const DeviceFault printer{"emergency_printerdisconnected", t0, 1};
  struct Case {
    const char* name;
    std::optional<DeviceFault> episode;
    const char* type;
    TimePoint now;
    bool askHelp;
    int exits;
    int units;
    seconds served = seconds(5);  // how long the run served before the loss
  } cases[] = {
      {"first loss", std::nullopt, "emergency_printerdisconnected", t0, true, 1, 3},
      {"same device, next start", printer, "emergency_printerdisconnected", t0 + seconds(8), false, 2, 10},
      {"third start", DeviceFault{printer.type, t0, 2}, printer.type.c_str(), t0 + seconds(30), false, 3, 30},
      {"sixth start and later", DeviceFault{printer.type, t0, 9}, printer.type.c_str(), t0 + minutes(30), false, 10,
       300},
      {"six quiet hours since the call", DeviceFault{printer.type, t0, 9}, printer.type.c_str(), t0 + hours(6), true,
       10, 300},
      {"another device", printer, "emergency_qrscannerdisconnected", t0 + seconds(8), true, 1, 3},
      {"a call stamped after now (clock stepped back)", printer, printer.type.c_str(), t0 - hours(24 * 400), false, 2,
       10},
      {"an episode without a call yet", DeviceFault{printer.type, TimePoint{}, 2}, printer.type.c_str(), t0, true, 3,
       30},
      {"the run before the loss served a minute: a new episode", DeviceFault{printer.type, t0, 4},
       printer.type.c_str(), t0 + minutes(10), true, 1, 3, seconds(60)},
  };
  for (const auto& c : cases) {
    const DeviceLossPlan p = PlanDeviceLoss(c.episode, c.type, c.now, c.served);
    EXPECT_EQ(p.askHelp, c.askHelp) << c.name;
    EXPECT_EQ(p.next.exits, c.exits) << c.name;
    EXPECT_EQ(p.exitDelayUnits, c.units) << c.name;
    EXPECT_EQ(p.next.type, c.type) << c.name;
    if (c.askHelp) {
      // A call stamps the episode with the present time, and the six-hour row measures its quiet
      // time from that stamp.
      EXPECT_EQ(p.next.helpSentAt, c.now) << c.name;
    } else {
      // Without a call the old stamp is kept. Reading c.episode is sound here because the one row
      // without an episode expects a call.
      EXPECT_EQ(p.next.helpSentAt, c.episode->helpSentAt) << c.name;
    }
  }
}

}  // namespace
}  // namespace zivarar::control
