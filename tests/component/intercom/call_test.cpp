// Calls from an independent WebRTC peer (aiortc) in a network namespace of its own to
// the intercom in another, over a veth pair; the sound card is the paced FIFO device.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/base64.h"
#include "base/exec.h"
#include "console.h"
#include "intercom/intercom.h"
#include "intercom_calls.h"
#include "hal/microphone.h"
#include "netns.h"
#include "sound_rig.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "base/platform.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
using sim::ConsolePeer;
using sim::MeasureTone;
using testing::Eventually;

constexpr double kConsoleHz = 440;  // what the console says
constexpr int kConsolePeak = 600;   // below the ducking threshold: the lane's microphone stays open
constexpr double kMicHz = 1000;     // what the lane's microphone hears
constexpr int kMicPeak = 1000;      // 20000 after the input gain of 20

IntercomConfig Config() { return {48000, 480, 1, 10ms, 20.0f, 1.0f}; }

bool Near(double v, double want, double tolerance) { return v > want * (1 - tolerance) && v < want * (1 + tolerance); }

class IntercomCall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new sim::VethNamespaces();
    if (net_->error()) return;
    dir_ = new testing::TempDir();
    sound_ = new sim::PacedSound(dir_->path() + "/sound");
    dir_->Write("alsa.conf", sound_->AlsaConfig());
    ::setenv("ALSA_CONFIG_PATH", dir_->File("alsa.conf").c_str(), 1);
    snd_config_update_free_global();
    // Nothing answers STUN on the lane's loopback: gathering must not wait for it.
    SetPlatform([] {
      Platform p = CurrentPlatform();
      p.stunServer = "127.0.0.1:3478";
      return p;
    }());
    sound_->SetMicTone(kMicHz, kMicPeak);
    sound_->Start();
    if (Error e = net_->EnterLane()) {
      setup_error_ = e.text();
      return;
    }
    // The engine hides standard error for good; the test keeps it.
    int saved = ::dup(STDERR_FILENO);
    Error init = microphone::Initialize();
    Error start = init ? init : StartAudioEngine(Config());
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    if (start) setup_error_ = start.text();
  }
  static void TearDownTestSuite() {
    if (net_ != nullptr) net_->Leave();
    // The engine lives on with the process; its device keeps reading the rig's FIFOs,
    // which stay open until the rig goes.
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    if (net_->error()) GTEST_SKIP() << "needs root and network namespaces: " << net_->error().text();
    ASSERT_EQ(setup_error_, "");
    ASSERT_TRUE(Eventually([] { return !intercomState().Busy(); }, 15s)) << "a call of the last test is still up";
  }

  // A console in its namespace that sends an offer; the lane answers it directly.
  std::unique_ptr<ConsolePeer> Call(Result<std::string>* answer, const PeerConfiguration* pc = nullptr) {
    auto c = std::make_unique<ConsolePeer>(net_->console(), std::vector<std::string>{
                                                                "--tone", std::to_string(kConsoleHz), "--peak",
                                                                std::to_string(kConsolePeak)});
    auto offer = c->NextWith("offer", 20s);
    EXPECT_TRUE(offer) << "the console sent no offer";
    if (!offer) return c;
    const std::string b64 = (*offer)["offer"].get<std::string>();
    *answer = pc ? AcceptCall(b64, Config(), *pc) : intercomEventHandler(Config(), b64);
    nlohmann::json reply = {{"answer", answer->ok() ? answer->value() : ""}};
    c->Send(reply.dump());
    return c;
  }

  static bool SpeakerHearsConsole() {
    auto l = MeasureTone(sound_->SpeakerRecent(500ms), 48000);
    return Near(l.hz, kConsoleHz, 0.05) && Near(l.rms, kConsolePeak / std::sqrt(2.0), 0.3);
  }
  static bool SpeakerSilent() { return MeasureTone(sound_->SpeakerRecent(300ms), 48000).peak == 0; }
  static bool ConsoleHearsMic(ConsolePeer& c) {
    c.Send("stats 0.5");
    auto s = c.NextWith("rms", 5s);
    return s && Near((*s)["hz"].get<double>(), kMicHz, 0.05) &&
           Near((*s)["rms"].get<double>(), kMicPeak * 20 / std::sqrt(2.0), 0.3);
  }

  static inline sim::VethNamespaces* net_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline sim::PacedSound* sound_ = nullptr;
  static inline std::string setup_error_;
  testing::LogCapture logs_;
};

TEST_F(IntercomCall, TalksBothWaysRefusesASecondCallAndTakesTheNextOneAfterHangUp) {
  EXPECT_TRUE(SpeakerSilent()) << "between calls the speaker plays silence";
  Result<std::string> answer = Error("no offer");
  auto first = Call(&answer);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  auto sdp = Base64Decode(answer.value());
  ASSERT_TRUE(sdp.ok());
  EXPECT_NE(sdp->find(std::string("a=candidate:")), std::string::npos) << *sdp;
  EXPECT_NE(sdp->find(sim::kLaneAddress), std::string::npos) << "the veth host candidate";
  EXPECT_NE(sdp->find("a=sendrecv"), std::string::npos) << *sdp;

  ASSERT_TRUE(Eventually(SpeakerHearsConsole, 15s)) << "the console's tone never reached the speaker";
  ASSERT_TRUE(Eventually([&] { return ConsoleHearsMic(*first); }, 15s)) << "the microphone never reached the console";

  // A second console while the first talks is refused, and the first goes on.
  Result<std::string> busy = Error("");
  auto second = Call(&busy);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "client busy");
  second.reset();
  const int64_t before = sound_->SpeakerSamples();
  ASSERT_TRUE(Eventually([&] { return sound_->SpeakerSamples() > before + 48000 && SpeakerHearsConsole(); }, 5s));
  EXPECT_TRUE(ConsoleHearsMic(*first));

  // The console hangs up: the lane notices, goes idle and plays silence again.
  first->HangUp();
  ASSERT_TRUE(logs_.WaitFor("Intercom context done, cleaning up incoming session", 10s));
  ASSERT_TRUE(Eventually([] { return !intercomState().Busy(); }, 10s));
  EXPECT_TRUE(Eventually(SpeakerSilent, 5s));
  EXPECT_TRUE(logs_.Has("PeerConnection state: closed") || logs_.Has("PeerConnection state: disconnected"));

  // The next call is taken and carries audio.
  Result<std::string> again = Error("no offer");
  auto third = Call(&again);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(Eventually(SpeakerHearsConsole, 15s));
  third->HangUp();
  EXPECT_TRUE(Eventually([] { return !intercomState().Busy(); }, 10s));
}

TEST_F(IntercomCall, ACutLinkEndsTheCall) {
  PeerConfiguration pc = DefaultPeerConfiguration();
  pc.rtpInactivity = 1500ms;
  Result<std::string> answer = Error("no offer");
  auto console = Call(&answer, &pc);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_TRUE(Eventually(SpeakerHearsConsole, 15s));
  // The console's side of the link goes away without a word.
  const std::string dev = net_->console();  // the console's end of the veth pair bears its name
  ASSERT_TRUE(RunCommand({"ip", "-n", net_->console(), "link", "set", dev, "down"}).ok());
  EXPECT_TRUE(logs_.WaitFor("Intercom context done, cleaning up incoming session", 10s));
  EXPECT_TRUE(Eventually([] { return !intercomState().Busy(); }, 5s));
  EXPECT_TRUE(Eventually(SpeakerSilent, 5s));
  ASSERT_TRUE(RunCommand({"ip", "-n", net_->console(), "link", "set", dev, "up"}).ok());
}

// A lane whose half of the call sends nothing (here its microphone gives no samples, so
// no RTP of its own leaves) ends the call soon after the connection came up, so that
// the console can call again, and says why.
TEST_F(IntercomCall, ACallThatSendsNoAudioEnds) {
  PeerConfiguration pc = DefaultPeerConfiguration();
  pc.outgoingRtpBound = 1500ms;
  sound_->SetMicStalled(true);
  Result<std::string> answer = Error("no offer");
  auto console = Call(&answer, &pc);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_TRUE(logs_.WaitFor("No audio sent to the console 1500 ms after the connection came up", 10s));
  EXPECT_TRUE(logs_.WaitFor("Intercom context done, cleaning up incoming session", 5s));
  EXPECT_TRUE(Eventually([] { return !intercomState().Busy(); }, 5s));
  sound_->SetMicStalled(false);
}

// However a call ends, its WebRTC element is freed, and with it the ICE thread and the
// sockets: threads and descriptors come back to what they were after an earlier call.
TEST_F(IntercomCall, EveryEndOfACallFreesItsWebRtcElementThreadsAndDescriptors) {
  PeerConfiguration pc = DefaultPeerConfiguration();
  pc.rtpInactivity = 1500ms;  // a vanished console is noticed after this
  auto talk = [&](bool vanish) {
    Result<std::string> answer = Error("no offer");
    auto console = Call(&answer, &pc);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    ASSERT_TRUE(Eventually(SpeakerHearsConsole, 15s));
    if (vanish) {
      console->Vanish();
    } else {
      console->HangUp();
    }
  };
  auto over = [] {
    return Eventually([] { return !intercomState().Busy() && WebRtcElementsAlive() == 0; }, 15s);
  };
  // The first call may load the stack; what it leaves is the baseline.
  talk(false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(over()) << WebRtcElementsAlive() << " WebRTC elements alive after a hang-up";
  auto base = sim::SettledProcFigures(::getpid(), 20s);
  ASSERT_TRUE(base.has_value()) << "threads and descriptors never settled";

  talk(true);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(over()) << WebRtcElementsAlive() << " WebRTC elements alive after the console vanished";
  talk(false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(over()) << WebRtcElementsAlive() << " WebRTC elements alive after a hang-up";
  auto refused = AcceptCall(Base64Encode("hello, lane"), Config(), pc);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(over()) << WebRtcElementsAlive() << " WebRTC elements alive after a refused offer";

  sim::ProcFigures now;
  EXPECT_TRUE(Eventually([&] {
    now = sim::ReadProcFigures(::getpid());
    return now.threads == base->threads && now.fds == base->fds;
  }, 15s)) << "after the first call: " << sim::ToString(*base) << "; after three more: " << sim::ToString(now);
}

TEST_F(IntercomCall, MalformedOffersAreRefusedAndLeaveTheLaneIdle) {
  struct Case {
    const char* name;
    std::string offer;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"not base64", "v=0 this is no base64!", "failed to decode offer base64: illegal base64 data at input byte "},
      {"not SDP", Base64Encode("hello, lane"), "set remote desc failed: "},
      {"SDP without Opus",
       Base64Encode("v=0\r\no=- 1 1 IN IP4 10.78.0.2\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"
                    "c=IN IP4 0.0.0.0\r\na=rtpmap:0 PCMU/8000\r\n"),
       "set remote desc failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = intercomEventHandler(Config(), c.offer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind(c.error_prefix, 0), 0u) << r.error().text();
    EXPECT_TRUE(Eventually([] { return !intercomState().Busy(); }, 5s)) << "the state stays ongoing";
  }
  EXPECT_TRUE(logs_.Has("Failed to decode offer base64: "));
  EXPECT_TRUE(logs_.Has("SetRemoteDescription failed: "));
  // The engine runs already: starting it again opens nothing.
  EXPECT_FALSE(StartAudioEngine(Config()));
  EXPECT_FALSE(logs_.Has("Audio stream opened"));
}

}  // namespace
}  // namespace zivarar::control
