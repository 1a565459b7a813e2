// The intercom's audio engine in the real controller at start-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_client.h"
#include "console.h"
#include "intercom_calls.h"
#include "lane.h"
#include "netns.h"
#include "support/log_capture.h"

namespace zivarar::sim {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

LaneOptions Options(bool sound_card) {
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  o.timeout_s = 3;
  o.sound_card = sound_card;
  return o;
}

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
  ASSERT_TRUE(Eventually([&] { return lane.sound()->SpeakerSamples() > start + 4800; }, 5s));
  for (int16_t s : lane.sound()->SpeakerRecent(100ms)) ASSERT_EQ(s, 0);
  // The WebRTC stack waits for the first call.
  EXPECT_EQ(Maps(lane.pid()).find("gstreamer-1.0/libgstwebrtc"), std::string::npos);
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

bool Near(double v, double want, double tolerance) { return v > want * (1 - tolerance) && v < want * (1 + tolerance); }

// The console in a namespace of its own calls the controller, which runs with all its
// fakes in the lane's namespace, through the command server's signalling route.
TEST(IntercomLane, ConsoleCallsThroughTheSignallingRoute) {
  VethNamespaces net;
  if (net.error()) GTEST_SKIP() << "needs root and network namespaces: " << net.error().text();
  ASSERT_FALSE(net.EnterLane());
  LaneOptions o = Options(true);
  o.webserver_host = kLaneAddress;
  o.env["ZIVARAR_STUN_SERVER"] = "127.0.0.1:3478";  // nothing answers there
  auto lane = std::make_unique<VirtualLane>(o);
  lane->sound()->SetMicTone(1000, 1000);
  ASSERT_TRUE(lane->StartController());
  const std::string addr = lane->endpoints().webserver_addr;
  ASSERT_TRUE(WaitForCommandServer(addr, 20s)) << lane->Output();
  const std::string url = "http://" + addr + "/api/v1/intercom/signaling";
  auto console = [&] {
    return std::make_unique<ConsolePeer>(net.console(),
                                         std::vector<std::string>{"--url", url, "--tone", "440", "--peak", "600"});
  };

  // A body that is not JSON is refused with the route's text and leaves no call behind.
  auto bad = SendCommand(addr, "POST", "/api/v1/intercom/signaling", "{not json");
  auto badJson = nlohmann::json::parse(bad.body, nullptr, false);
  ASSERT_TRUE(badJson.is_object()) << bad.body;
  EXPECT_EQ(badJson["code"], 500);
  EXPECT_EQ(badJson["message"].get<std::string>().rfind("Internal Server Error: ", 0), 0u) << bad.body;

  auto first = console();
  auto reply = first->NextWith("code", 30s);
  ASSERT_TRUE(reply) << lane->Output();
  EXPECT_EQ((*reply)["code"], 200);
  EXPECT_EQ((*reply)["message"], "Local Success Connect to Zivarar");
  ASSERT_TRUE(Eventually([&] {
    auto l = MeasureTone(lane->sound()->SpeakerRecent(500ms), 48000);
    return Near(l.hz, 440, 0.05) && Near(l.rms, 600 / std::sqrt(2.0), 0.3);
  }, 15s)) << "the console's tone never reached the lane's speaker";
  ASSERT_TRUE(Eventually([&] {
    first->Send("stats 0.5");
    auto s = first->NextWith("rms", 5s);
    return s && Near((*s)["hz"].get<double>(), 1000, 0.05) && Near((*s)["rms"].get<double>(), 20000 / std::sqrt(2.0), 0.3);
  }, 15s)) << "the lane's microphone never reached the console";

  auto second = console();
  auto busy = second->NextWith("code", 30s);
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["code"], 500);
  EXPECT_EQ((*busy)["message"], "Internal Server Error: client busy");
  second.reset();

  first->HangUp();
  ASSERT_TRUE(lane->WaitForOutput("Intercom context done, cleaning up incoming session", 10s)) << lane->Output();
  auto third = console();
  auto again = third->NextWith("code", 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["code"], 200) << (*again)["message"];
  // The scrape tells the call the console hung up and the offer refused as busy.
  const std::string scrape = SendCommand(addr, "GET", "/metrics").body;
  EXPECT_NE(scrape.find("zivarar_intercom_calls_total{reason=\"hangup\"} 1\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("zivarar_intercom_offers_refused_total{reason=\"busy\"} 1\n"), std::string::npos) << scrape;
  // A call under way does not hold up the service manager's stop.
  ASSERT_FALSE(lane->WaitExit(0ms).has_value());
  ::kill(lane->pid(), SIGTERM);
  auto status = lane->WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  third.reset();
  lane.reset();
  net.Leave();
}

std::string Tail(const std::string& s, size_t n = 4000) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Thirty calls in a row, every third ended by killing the console (the lane's no-audio
// rule ends those): a finished call gives back its threads and descriptors, and resident
// memory stops growing after the first calls. The allocators keep some of what the first
// calls freed (a release build about 3 MiB over the first twenty calls, AddressSanitizer
// more, the heap in use staying flat), so memory is compared over the last ten calls;
// a call that kept its WebRTC element added half a MiB in a release build, 1.4 MiB under
// AddressSanitizer.
TEST(IntercomLane, ThirtyCallsInARowGiveBackTheirThreadsDescriptorsAndMemory) {
  VethNamespaces net;
  if (net.error()) GTEST_SKIP() << "needs root and network namespaces: " << net.error().text();
  ASSERT_FALSE(net.EnterLane());
  LaneOptions o = Options(true);
  o.webserver_host = kLaneAddress;
  o.env["ZIVARAR_STUN_SERVER"] = "127.0.0.1:3478";  // nothing answers there
  // Under AddressSanitizer freed memory waits in a quarantine (256 MiB) before it is used
  // again, which would read as growth.
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
  auto lane = std::make_unique<VirtualLane>(o);
  lane->sound()->SetMicTone(1000, 1000);
  ASSERT_TRUE(lane->StartController());
  ASSERT_TRUE(WaitForCommandServer(lane->endpoints().webserver_addr, 20s)) << lane->Output();
  const pid_t pid = lane->pid();
  ConsoleCalls calls(net.console(), *lane);

  constexpr int kCalls = 30;
  constexpr int kMemoryFrom = 20;
#ifdef __SANITIZE_ADDRESS__
  constexpr long kMemoryBoundKiB = 4096;
#else
  constexpr long kMemoryBoundKiB = 2048;
#endif
  std::optional<ProcFigures> first, memoryBase;
  std::string series;  // resident KiB right after each call, for the failure message
  for (int i = 0; i < kCalls; ++i) {
    Error err = calls.Call(i % 3 == 2 ? CallEnd::kVanish : CallEnd::kHangUp);
    ASSERT_FALSE(err) << err.text() << "\n" << Tail(lane->Output());
    // The first call loads the WebRTC stack; what it leaves is the baseline.
    if (i == 0 || i + 1 == kMemoryFrom) {
      auto settled = SettledProcFigures(pid, 20s);
      ASSERT_TRUE(settled.has_value()) << "the controller's threads and descriptors never settled";
      (i == 0 ? first : memoryBase) = settled;
    }
    series += " " + std::to_string(ReadProcFigures(pid).rssKiB);
  }
  ProcFigures last;
  EXPECT_TRUE(Eventually([&] {
    last = ReadProcFigures(pid);
    return last.threads == first->threads && last.fds == first->fds;
  }, 20s)) << "after the first call: " << ToString(*first) << "; after call " << kCalls << ": " << ToString(last);
  EXPECT_LE(std::labs(last.rssKiB - memoryBase->rssKiB), kMemoryBoundKiB)
      << "after call " << kMemoryFrom << ": " << ToString(*memoryBase) << "; after call " << kCalls << ": "
      << ToString(last) << "; resident KiB after each call:" << series;
  EXPECT_EQ(lane->CountOutput("Intercom context done, cleaning up incoming session"), static_cast<size_t>(kCalls));
  // Every console heard the lane.
  EXPECT_EQ(calls.oneWayCalls(), 0) << "the last one-way call:\n" << calls.lastOneWay();
  EXPECT_FALSE(lane->WaitExit(0ms).has_value());
  lane.reset();
  net.Leave();
}

}  // namespace
}  // namespace zivarar::sim
