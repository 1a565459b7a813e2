// The intercom's audio engine in the real controller at start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lane.h"
#include "support/log_capture.h"

namespace zivarar::sim {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Runs the controller binary in a virtual lane, once with a sound card and once without, and
// judges it from outside: by its printed lines, the samples reaching the simulated card and its
// memory map. Each test first waits for the line that tells how the audio engine's start ended,
// and checks the rest after that.
LaneOptions Options(bool sound_card) {
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  o.timeout_s = 3;
  o.sound_card = sound_card;
  return o;
}

// Mapped libraries are listed here by file path, so a search of the text tells whether one is
// loaded.
std::string Maps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(IntercomLane, EngineHoldsBothStreamsFromStartUpAndPlaysSilenceWithoutLoadingWebRtc) {
  VirtualLane lane(Options(true));
  ASSERT_TRUE(lane.StartController());
  ASSERT_TRUE(lane.WaitForOutput("Audio Engine Speaker Loop Started", 20s)) << lane.Output();
  EXPECT_EQ(lane.CountOutput("Audio stream opened: 1 in, 0 out, 48000 Hz, 480 frames"), 1u);
  EXPECT_EQ(lane.CountOutput("Audio stream opened: 0 in, 1 out, 48000 Hz, 480 frames"), 1u);
  EXPECT_EQ(lane.CountOutput("Failed to"), 0u) << lane.Output();
  // The speaker plays silence through the clocked card.
  const int64_t start = lane.sound()->SpeakerSamples();
  // At 48000 Hz on one channel, 4800 samples last 100 ms, so the window read next lies after
  // start.
  ASSERT_TRUE(Eventually([&] { return lane.sound()->SpeakerSamples() > start + 4800; }, 5s));
  for (int16_t s : lane.sound()->SpeakerRecent(100ms)) ASSERT_EQ(s, 0);
  // The WebRTC stack waits for the first call.
  EXPECT_EQ(Maps(lane.pid()).find("gstreamer-1.0/libgstwebrtc"), std::string::npos);
  // A zero wait only polls: no status means the process still runs.
  EXPECT_FALSE(lane.WaitExit(0ms).has_value());
}

TEST(IntercomLane, WithoutASoundCardTheLaneRunsOn) {
  VirtualLane lane(Options(false));
  lane.cloud.Route("POST", "/api/v2/gate/ask-help",
                   [](const RecordedRequest&) { return Reply{200, R"({"code":200,"status":1,"message":"ok"})"}; });
  ASSERT_TRUE(lane.StartController());
  ASSERT_TRUE(lane.WaitForOutput("Failed to start audio engine: failed to open mic stream: ", 20s)) << lane.Output();
  EXPECT_TRUE(lane.WaitForOutput("Logger server begin", 15s)) << lane.Output();
  EXPECT_FALSE(lane.WaitExit(0ms).has_value());
}

}  // namespace
}  // namespace zivarar::sim
