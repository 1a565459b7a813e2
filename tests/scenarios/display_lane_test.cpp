// The real zivarar binary in the virtual lane: the display, speaker and telemetry parts
// of start-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "lane.h"

namespace zivarar::sim {
namespace {

using namespace std::chrono_literals;

// Starts the controller binary in a fresh virtual lane per scenario and follows its start-up
// through the fake display, the fake cloud and the printed lines. Faults and cloud routes are set
// before StartController, so the first request already meets them. "Logger server begin" serves as
// the sign that start-up got past the display and speaker steps, and a zero-length WaitExit then
// shows that the process is still alive.
LaneOptions Options() {
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  return o;
}

TEST(DisplayLane, StandbyReachesTheDisplayAndTelemetryStarts) {
  VirtualLane lane(Options());
  ASSERT_TRUE(lane.StartController());
  auto standby = lane.display.WaitForScreen("standby", 15s);
  ASSERT_TRUE(standby) << lane.Output();
  EXPECT_EQ(standby->Text("mode") == "light" || standby->Text("mode") == "dark", true);
  // Every screen carries the gate's ad settings, the first one included.
  for (const auto& s : lane.display.Screens()) {
    EXPECT_EQ(s.body["ads_status"], true) << s.raw;
    EXPECT_GT(s.body["ads_width"].get<int>(), 0) << s.raw;
  }
  EXPECT_TRUE(lane.WaitForOutput("Logger server begin", 15s)) << lane.Output();
  EXPECT_TRUE(lane.WaitForOutput("Audio ready", 1s));
  EXPECT_FALSE(lane.WaitExit(0ms).has_value());

  // The NFC service was started by the system manager, without a shell or sudo between.
  auto calls = lane.ProgramCalls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"systemctl", "start", "nfc.service"}));
  for (const auto& call : calls) EXPECT_NE(call[0], "sudo");

  // The watcher's page shows the standby screen.
  std::string page = lane.display.ScreenPage();
  EXPECT_NE(page.find("Standby"), std::string::npos);
  EXPECT_NE(page.find("http-equiv=\"refresh\""), std::string::npos);
}

// The lane gives the controller its own /tmp; a program built under /tmp (a clone there)
// must still start.
TEST(DisplayLane, ProgramUnderTmpStarts) {
  // A writable array, since mkdtemp replaces the X's in place with the name it made.
  char dir[] = "/tmp/zivarar-program-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string program = std::string(dir) + "/zivarar";
  std::filesystem::copy_file(ZIVARAR_BINARY, program);
  {
    // The inner scope destroys the lane before remove_all deletes the program it runs.
    LaneOptions o = Options();
    o.binary = program;
    VirtualLane lane(o);
    ASSERT_TRUE(lane.StartController());
    EXPECT_TRUE(lane.display.WaitForScreen("standby", 15s)) << lane.Output();
  }
  std::filesystem::remove_all(dir);
}

TEST(DisplayLane, NoSpeakerCallsTheOperatorAndGoesOn) {
  LaneOptions o = Options();
  o.sound_card = false;
  VirtualLane lane(o);
  // This answer decides how start-up goes on: with a success the controller continues, while the
  // 404 in NoSpeakerAndNoOperatorEndsStartUp makes it exit.
  lane.cloud.Route("POST", "/api/v2/gate/ask-help",
                   [](const RecordedRequest&) { return Reply{200, R"({"code":200,"status":1,"message":"ok"})"}; });
  ASSERT_TRUE(lane.StartController());
  auto alert = lane.display.WaitForScreen("alert", 15s);
  ASSERT_TRUE(alert) << lane.Output();
  EXPECT_EQ(alert->Text("message"), "Speaker tidak terhubung");
  EXPECT_EQ(alert->Text("custom_code"), "716");
  EXPECT_EQ(alert->Text("icon_url"), "");
  ASSERT_TRUE(lane.cloud.WaitForCount("/api/v2/gate/ask-help", 1, 15s));
  auto help = lane.cloud.RequestsTo("/api/v2/gate/ask-help")[0];
  // Fields returns every value sent under the name, and the request carries the type twice.
  EXPECT_EQ(help.Fields("type"), (std::vector<std::string>{"emergency_speakerdisconnected",
                                                           "emergency_speakerdisconnected"}));
  EXPECT_EQ(help.Field("title"), "Speaker tidak terhubung pada Pintu Masuk 1 Mall Simulasi");
  EXPECT_EQ(help.Field("message"), "Segera lakukan pengecekan pada Pintu Masuk 1 Mall Simulasi");
  EXPECT_EQ(help.Field("gate_id"), "G01");
  EXPECT_EQ(help.Field("lpr_data"), "");
  EXPECT_TRUE(lane.WaitForOutput("Help sent. ask type: emergency_speakerdisconnected success", 15s));
  EXPECT_TRUE(lane.WaitForOutput("Logger server begin", 15s)) << lane.Output();
  EXPECT_FALSE(lane.WaitExit(0ms).has_value());
}

// With the speaker missing and the help request refused, the controller gives up start-up and
// exits by itself, with status 0 and not an error status.
TEST(DisplayLane, NoSpeakerAndNoOperatorEndsStartUp) {
  LaneOptions o = Options();
  o.sound_card = false;
  VirtualLane lane(o);
  lane.cloud.Route("POST", kAskHelpPath, [](const RecordedRequest&) { return CloudReply(404, nullptr, 404); });
  ASSERT_TRUE(lane.StartController());
  auto status = lane.WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << lane.Output();
  EXPECT_EQ(*status, 0);
  std::string out = lane.Output();
  EXPECT_NE(out.find("Help sent. ask type: emergency_speakerdisconnected"), std::string::npos);
  // The line searched for above is a prefix of the success line and would match both, so this
  // second search is what proves the request was not reported as a success.
  EXPECT_EQ(out.find("Help sent. ask type: emergency_speakerdisconnected success"), std::string::npos);
  EXPECT_EQ(out.find("Logger server begin"), std::string::npos);
}

TEST(DisplayLane, DisplayDownOrHangingDoesNotHoldUpStartUp) {
  struct Case {
    const char* name;
    std::function<void(VirtualLane&)> arrange;
    const char* logged;
  };
  // The lanes are built later, one per case in the loop, so each arrange function takes its lane
  // as a parameter and captures nothing.
  const Case cases[] = {
      {"down", [](VirtualLane& l) { l.display.Stop(); }, "UI Standby failed: "},
      {"hanging",
       [](VirtualLane& l) {
         // Three slow replies are queued, so that repeated standby posts meet the delay as well as
         // the first.
         for (int i = 0; i < 3; ++i) l.display.Queue("POST", "/standby", Reply{200, "{}", "application/json", 3000});
       },
       "Standby request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualLane lane(Options());
    // Must come before StartController, or the first standby request could still find a working
    // display.
    c.arrange(lane);
    ASSERT_TRUE(lane.StartController());
    EXPECT_TRUE(lane.WaitForOutput("Logger server begin", 15s)) << lane.Output();
    // The logged text proves that the fault was really met; without it the case could pass with a
    // healthy display.
    EXPECT_TRUE(lane.WaitForOutput(c.logged, 15s)) << lane.Output();
    EXPECT_FALSE(lane.WaitExit(0ms).has_value());
  }
}

}  // namespace
}  // namespace zivarar::sim
