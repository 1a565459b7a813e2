// The gate property update: the field rules, values of the wrong form, updates for
// another lane, and the running parts that follow a change at once.
#include "lane/property_update.h"

#include <gtest/gtest.h>

#include "support/flow_rig.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FlowRig;
using testing::LogCapture;

// Builds an update that names its gate and nothing else. A field left unset counts as not sent, so
// a test sets just the fields it is about.
api::GatePropertyUpdate For(const std::string& gateId) {
  api::GatePropertyUpdate u;
  u.gate_id = gateId;
  return u;
}

// The starting values differ from the ones sent, so each accepted field shows as a change. HO
// starts as true for that reason: "yes" then has to turn it to false.
TEST(ApplyProperties, FieldRules) {
  api::Gate g;
  g.UiBaseUrl = "http://ui";
  g.AdsWidth = 640;
  g.HO = true;
  g.ShowAds = false;
  api::Pinout p;
  p.RelayOpenDuration = 300;

  api::GatePropertyUpdate u;
  u.ui_base_url = "";            // the empty text is stored
  u.ads_width = "";              // an empty integer is not sent
  u.ads_height = "480";
  u.ho_gate = "yes";             // only "true" and "1" are true
  u.show_ads = "1";
  // A leading sign is accepted: "+800" is stored as 800, and the "-5" below is stored as a
  // negative number.
  u.relay_open_duration = "+800";
  u.check_lpr_delay = "-5";
  u.dark_mode = "18:00:00 - 06:00:00";
  LogCapture logs;
  auto r = applyProperties(g, p, u);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(g.UiBaseUrl, "");
  EXPECT_EQ(g.AdsWidth, 640);
  EXPECT_EQ(g.AdsHeight, 480);
  EXPECT_FALSE(g.HO);
  EXPECT_TRUE(g.ShowAds);
  EXPECT_EQ(p.RelayOpenDuration, 800);
  EXPECT_EQ(g.CheckLprDelay, -5);
  // Eight fields are sent, but the empty ads_width is skipped, which leaves seven changes.
  EXPECT_EQ(r->count, 7);
  EXPECT_TRUE(r->adsSent);
  // Changes are listed under the update's own field names.
  EXPECT_EQ(r->changed.count("relay_open_duration"), 1u);
  EXPECT_TRUE(logs.Has("Gate ui base url updated from http://ui to "));
  EXPECT_TRUE(logs.Has("Gate HO updated from true to false"));
  EXPECT_TRUE(logs.Has("Pinout relay open duration updated from 300 to 800"));

  // The same values again change nothing and log nothing.
  const size_t lines = logs.Lines().size();
  // Values are compared after they are read, so "+800" equals the stored 800 and "yes" equals the
  // stored false.
  auto again = applyProperties(g, p, u);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->count, 0);
  EXPECT_TRUE(again->adsSent);  // sent, so the display is still refreshed
  EXPECT_EQ(logs.Lines().size(), lines);
}

// An update is taken whole or not at all. Each case puts a good bridge_url beside one bad value,
// and the bridge address must stay as it was, so nothing may be stored before all fields have been
// checked.
TEST(ApplyProperties, ValueOfTheWrongFormChangesNothing) {
  // The cases cover letters, a fraction, trailing text, a leading blank, a lock state in capitals,
  // an empty lock state (an empty integer would just be skipped) and twenty digits, more than a
  // 64-bit integer can hold.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"relay_open_duration", "abc"}, {"relay_close_duration", "0.5"}, {"ads_width", "12px"},
      {"check_lpr_delay", " 300"},    {"gate_lock_state", "LOCK"},    {"gate_lock_state", ""},
      {"pinout_loop1", "99999999999999999999"},
  };
  for (const Case& c : cases) {
    api::Gate g;
    g.BridgeBaseUrl = "http://bridge";
    api::Pinout p;
    p.RelayOpenDuration = 300;
    p.RelayCloseDuration = 300;
    api::GatePropertyUpdate u;
    u.bridge_url = "http://new-bridge";  // a good value beside the bad one
    // Sets the field by its name through the member table. A name missing from the table would
    // leave the update valid, and the next check would fail.
    for (const auto& m : api::GatePropertyUpdate::Members()) {
      if (std::string(m.key) == c.key) u.*m.field = c.value;
    }
    auto r = applyProperties(g, p, u);
    ASSERT_FALSE(r.ok()) << c.key << "=" << c.value;
    EXPECT_NE(r.error().text().find(c.key), std::string::npos) << r.error().text();
    EXPECT_EQ(g.BridgeBaseUrl, "http://bridge") << c.key;
    EXPECT_EQ(p.RelayOpenDuration, 300) << c.key;
    EXPECT_EQ(p.RelayCloseDuration, 300) << c.key;
  }
}

// Location and gate id both have to match, and an update without a gate id is refused instead of
// being taken as meant for every lane. The refusal text is returned as the error and logged once.
TEST(UpdatePropertyHandler, AnotherLaneIsRefusedNotSynced) {
  FlowRig r("in");
  Controller& c = r.c();
  c.params.Update([](api::Gate& g, api::Pinout&) { g.LocationID = 7; });
  api::GatePropertyUpdate noGate;
  noGate.ui_base_url = "http://elsewhere";
  struct Case {
    int64_t location;
    api::GatePropertyUpdate update;
    const char* log;
  } cases[] = {
      {9, For("G01"), "Skip update: different location ID. gate=7 request=9"},
      {7, For("G02"), "Skip update: different gate ID. gate=G01 request=G02"},
      {7, noGate, "Skip update: different gate ID. gate=G01 request=(none)"},
  };
  for (Case& tc : cases) {
    tc.update.ui_base_url = "http://elsewhere";
    LogCapture logs;
    auto res = updatePropertyHandler(c, tc.location, tc.update);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), tc.log);
    EXPECT_EQ(logs.Count(tc.log), 1u);
    EXPECT_EQ(c.gate().UiBaseUrl, "");
  }
}

TEST(UpdatePropertyHandler, RunningPartsFollowAtOnce) {
  FlowRig r("in");
  Controller& c = r.c();
  // Starts at 120 so that the later 30 can only come from the update.
  c.cycleMonitor = NewCycleMonitor(c, 120);
  // A second display at another address shows that the screen is drawn again at the new address.
  // Standby is put up first, so there is a screen to repeat.
  sim::FakeDisplay second;
  second.Start();
  c.ui->Standby();

  api::GatePropertyUpdate u = For("G01");
  u.relay_open_duration = "800";
  u.relay_close_duration = "700";
  u.loop2_debouncing_time = "900";
  u.max_life_cycle_duration = "30";
  u.ui_base_url = second.url();
  // This field holds a whole URL and becomes the base URL of the API client.
  u.ip = "http://127.0.0.1:9";
  u.bridge_url = "http://127.0.0.1:8";
  u.gate_lock_state = "lock";
  u.show_ads = "true";
  u.ads_width = "300";
  auto res = updatePropertyHandler(c, 0, u);
  ASSERT_TRUE(res.ok()) << res.error().text();
  // Ten settings are sent beside gate_id, which only addresses the update and is not counted.
  EXPECT_EQ(*res, 10);
  // The checks from here on ask the running objects, not only the stored settings, so a value that
  // was saved but not passed on would fail.
  gpio::GpioHandler& g = *c.gpioHandler;
  EXPECT_EQ(g.relayOpenDuration(), 800);
  EXPECT_EQ(g.relayCloseDuration(), 700);
  EXPECT_EQ(g.loop2DebouncingTime(), 900);
  EXPECT_EQ(c.cycleMonitor->timeout(), 30);
  EXPECT_EQ(c.ui->baseUrl(), second.url());
  EXPECT_EQ(c.apiClient->GetBaseUrl(), "http://127.0.0.1:9");
  EXPECT_EQ(c.apiClient->GetBridgeBaseUrl(), "http://127.0.0.1:8");
  EXPECT_EQ(c.pinout().RelayOpenDuration, 800);
  // Locked: held open at once.
  EXPECT_EQ(c.flag.GetGateLockState(), "lock");
  EXPECT_EQ(c.flag.GetGatePosition(), "opening");
  // The relay pulse comes after the handler has returned, so the test waits for it.
  EXPECT_TRUE(Eventually([&] { return r.rig.field.Pulses(1) == 1; }, 3s));
  // The ads settings reach the display, which draws its screen again at the new address.
  auto redraw = second.WaitForScreen("standby", 3s);
  ASSERT_TRUE(redraw);
  EXPECT_EQ(redraw->body.value("ads_width", 0), 300);

  // Unlocking does not move the barrier.
  api::GatePropertyUpdate unlock = For("G01");
  unlock.gate_lock_state = "unlock";
  ASSERT_TRUE(updatePropertyHandler(c, 0, unlock).ok());
  EXPECT_EQ(c.flag.GetGateLockState(), "unlock");
  // All flow tasks must have ended before the pulses are counted, or a second pulse still on its
  // way would be missed.
  ASSERT_TRUE(Eventually([&] { return c.flowTasks.Count() == 0; }, 3s));
  EXPECT_EQ(r.rig.field.Pulses(1), 1);
  // The monitor was built on this controller, so it is released while the controller still exists.
  c.cycleMonitor.reset();
}

}  // namespace
}  // namespace zivarar::control
