/*
 * Checks the intercom's gain arithmetic, its audio engine and its receive path without a sound
 * card or a network. Rig starts a real engine on fake streams and a clock moved by hand, so rules
 * about seconds are tested at once, while the engine's own threads keep running at about 1 ms a
 * buffer. Captured buffers go to micBroadcast and received frames to speakerFeed; the tests watch
 * both queues and what reached the fake speaker. Because those threads run alongside the test,
 * most results are awaited or read under a lock.
 */
#include "intercom/intercom_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>

#include "support/log_capture.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;

// 480 samples at 48000 Hz last the 10 ms given here, so the values must change together.
IntercomConfig Config() { return {48000, 480, 1, 10ms, 20.0f, 1.0f}; }

// Clock values are in nanoseconds; this is one millisecond.
constexpr int64_t kMs = 1'000'000;

// A device stream paced at 1 ms a buffer; writes can be made to fail.
class FakeStream : public microphone::Stream {
 public:
  // The span points into buf_, so it stays valid as long as the stream does.
  Result<std::span<const int16_t>> Read() override {
    std::this_thread::sleep_for(1ms);
    return std::span<const int16_t>(buf_);
  }
  // A failing write returns before recording, so written holds accepted frames alone. The sleep
  // comes before the lock, which keeps the mutex free for the test most of the time.
  Error Write(std::span<const int16_t> samples) override {
    std::this_thread::sleep_for(1ms);
    if (fail) return Error("Output underflowed");
    std::lock_guard<std::mutex> lk(mu);
    written.emplace_back(samples.begin(), samples.end());
    return {};
  }
  Error Close() override { return {}; }
  Error Stop() override { return {}; }
  Error Abort() override { return {}; }

  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<std::vector<int16_t>> written;

 private:
  std::vector<int16_t> buf_ = std::vector<int16_t>(480, 1234);
};

struct Rig {
  explicit Rig(bool failing_speaker = false) {
    auto e = AudioEngine::Start(
        Config(),
        [this](int in, int, int, double) -> Result<std::unique_ptr<microphone::Stream>> {
          // The engine will own the stream; the raw pointer is kept before the move so that the
          // test can still reach it. A stream with input channels is the microphone, the other one
          // the speaker.
          auto s = std::make_unique<FakeStream>();
          (in > 0 ? mic : speaker) = s.get();
          return std::unique_ptr<microphone::Stream>(std::move(s));
        },
        [this] { return clock.load(); });
    engine = std::move(e.value());
    speaker->fail = failing_speaker;
  }
  std::atomic<int64_t> clock{100'000 * kMs};  // 100 s after the epoch
  FakeStream* mic = nullptr;
  FakeStream* speaker = nullptr;
  // Declared last and so destroyed first, because the engine's clock callback reads clock through
  // this Rig.
  std::unique_ptr<AudioEngine> engine;
};

TEST(IntercomGain, DucksWhileTheSpeakerPlaysThenFadesBackIn) {
  const int64_t last = 5000 * kMs;
  struct Case {
    int64_t since_ms;
    float current, target, want;
  };
  const Case cases[] = {
      {249, 20.0f, 20.0f, 0.0f},   // still ducked
      {250, 0.0f, 20.0f, 0.2f},    // the first step back
      {400, 0.4f, 20.0f, 0.6f},
      {400, 19.9f, 20.0f, 20.0f},  // never above the target
      {400, 20.0f, 20.0f, 20.0f},
      {400, 25.0f, 20.0f, 20.0f},  // a lower target at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since_ms);
    // The 250 ms limit is inclusive: at 249 the gain is 0 whatever it was, at 250 it rises by the
    // 0.2 step. From 19.9 the step would give 20.1, which is capped at 20, while 25 falls to 20
    // without steps.
    EXPECT_NEAR(computeInputGain(last, last + c.since_ms * kMs, 250ms, c.current, c.target, 0.2f), c.want, 1e-5);
  }
  EXPECT_FLOAT_EQ(computeInputGain(0, last, 250ms, 20.0f, 20.0f, 0.2f), 20.0f) << "a speaker never loud";
}

TEST(IntercomGain, ClampsAndTruncatesTowardZero) {
  std::vector<int16_t> s{2000, -2000, 3, -3, 0};
  applyGain(s, 20.0f);
  // 2000 * 20 = 40000 exceeds the 16-bit range and is clamped, as is its negative.
  EXPECT_EQ(s, (std::vector<int16_t>{32767, -32768, 60, -60, 0}));
  std::vector<int16_t> t{10, -10, 7};
  applyGain(t, 0.25f);
  // 2.5 becomes 2 and -2.5 becomes -2, where rounding down would give -3.
  EXPECT_EQ(t, (std::vector<int16_t>{2, -2, 1}));
}

TEST(IntercomEngine, BetweenCallsDropsTheMicrophoneAndPlaysSilence) {
  Rig rig;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(rig.speaker->mu);
    return rig.speaker->written.size() >= 20;
  }, 5s));
  EXPECT_TRUE(rig.engine->micBroadcast.Empty());
  {
    // Holds off the playback thread's next write while its frames are examined; the block ends
    // before the call goes active.
    std::lock_guard<std::mutex> lk(rig.speaker->mu);
    for (const auto& f : rig.speaker->written) {
      ASSERT_EQ(f.size(), 480u);
      EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](int16_t s) { return s == 0; }));
    }
  }
  rig.engine->SetCallActive(true);
  EXPECT_TRUE(Eventually([&] { return rig.engine->micBroadcast.Size() == 5; }, 5s)) << "captured frames, at most 5";
  auto f = rig.engine->micBroadcast.TryPop();
  ASSERT_TRUE(f);
  // The sample arrives unchanged, so frames are queued before the input gain, which would have
  // made it 24680.
  EXPECT_EQ((*f)[479], 1234);
}

TEST(IntercomEngine, OnlyAFrameLouderThan1000MarksTheSpeakerActive) {
  Rig rig;
  rig.engine->SetCallActive(false);
  std::vector<int16_t> frame(480, 0);
  frame[7] = -1000;
  // A time the engine has not seen yet, so finding it in lastSpeakerActiveTime proves that the
  // stamp was taken after this point. The playback thread's silence cannot set it.
  rig.clock = 2000 * kMs;
  ASSERT_FALSE(rig.engine->writeSpeakerData(frame));
  EXPECT_NE(rig.engine->lastSpeakerActiveTime.load(), 2000 * kMs);
  frame[7] = -1001;
  ASSERT_FALSE(rig.engine->writeSpeakerData(frame));
  EXPECT_EQ(rig.engine->lastSpeakerActiveTime.load(), 2000 * kMs);
}

TEST(IntercomEngine, WarmUpWarnsAtMostEvery10sAndCompletesOnce) {
  LogCapture logs;
  Rig rig(/*failing_speaker=*/true);
  auto& e = *rig.engine;
  std::vector<int16_t> frame(480, 0);
  // The playback thread fails on its own too; the clock only moves here.
  ASSERT_TRUE(logs.WaitFor("Audio Engine Warmup: Output underflowed", 5s)) << logs.All();
  // The first warning came at 100 s, so 109 s is still within its 10 s. The write returns its
  // error all the same: only the log is limited. At 110.001 s the second warning is due, and the
  // count is 2 whichever thread logs it.
  rig.clock += 9000 * kMs;
  EXPECT_TRUE(e.writeSpeakerData(frame));
  EXPECT_EQ(logs.Count("Audio Engine Warmup: "), 1u);
  rig.clock += 1001 * kMs;
  EXPECT_TRUE(e.writeSpeakerData(frame));
  EXPECT_EQ(logs.Count("Audio Engine Warmup: "), 2u);

  rig.speaker->fail = false;
  rig.clock += 500 * kMs;  // too soon after the last failure
  ASSERT_FALSE(e.writeSpeakerData(frame));
  EXPECT_TRUE(e.inWarmup.load());
  // Now 1100 ms have passed since the last failure, against 500 ms before. The playback thread's
  // own writes finish the warm-up, so the test just waits for the message.
  rig.clock += 600 * kMs;
  ASSERT_TRUE(logs.WaitFor("Audio Engine Warmup Complete", 5s));
  ASSERT_FALSE(e.writeSpeakerData(frame));
  EXPECT_EQ(logs.Count("Audio Engine Warmup Complete"), 1u);
  EXPECT_FALSE(e.inWarmup.load());
  EXPECT_EQ(e.lastWarmupLog.load(), 0);
}

// Incoming packets handed out one by one; then the end of the stream, or (hold) nothing
// until the call stops.
class FakeTrack : public IncomingTrack {
 public:
  FakeTrack(std::vector<std::vector<uint8_t>> packets, bool hold) : packets_(packets.begin(), packets.end()), hold_(hold) {}
  std::string CodecMimeType() const override { return "audio/opus"; }
  Result<RtpPacket> ReadRTP(std::stop_token st) override {
    if (!packets_.empty()) {
      RtpPacket p;
      p.payload = packets_.front();
      packets_.pop_front();
      return p;
    }
    // Set when the reader comes back after the last packet, not when that packet is handed out.
    delivered = true;
    if (!hold_) return Error(kEndOfStream);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(m);
    // The predicate is false for good, so the wait ends only through the stop token, which needs
    // no notify.
    cv.wait(lk, st, [] { return false; });
    return Error("stopped");
  }
  std::atomic<bool> delivered{false};

 private:
  std::deque<std::vector<uint8_t>> packets_;
  bool hold_;
};

// Opus packets of a 440 Hz tone, `ms` long each.
std::vector<uint8_t> TonePacket(int ms) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  // 48 samples a millisecond: 960 for 20 ms, 1920 for 40 ms.
  std::vector<int16_t> pcm(48 * ms);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000));
  std::vector<uint8_t> out(4000);
  int n = opus_encode(enc, pcm.data(), static_cast<int>(pcm.size()), out.data(), static_cast<int>(out.size()));
  opus_encoder_destroy(enc);
  // A negative result from the encoder gives an empty packet instead of a huge size.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

TEST(IntercomReceive, DecodesIntoFramesAndStartsPlayingAfterEightAreQueued) {
  LogCapture logs;
  Rig rig;  // no call active: nothing takes frames out of speakerFeed
  // A 40 ms packet does not fit the 20 ms decode buffer: logged and skipped. Four 20 ms
  // packets give eight frames of 480.
  auto track = std::make_shared<FakeTrack>(
      std::vector<std::vector<uint8_t>>{TonePacket(40), TonePacket(20), TonePacket(20), TonePacket(20), TonePacket(20)},
      /*hold=*/false);
  std::stop_source call;
  playRemoteTrack(*rig.engine, call.get_token(), track, Config());
  EXPECT_EQ(logs.Count("error decoding opus: "), 1u);
  EXPECT_TRUE(logs.Has("Buffer filled, starting push to engine"));
  // Four packets of 960 samples make 3840, or eight frames of 480, just enough to end the
  // buffering.
  EXPECT_EQ(rig.engine->speakerFeed.Size(), 8u);
  EXPECT_TRUE(logs.Has("Stop playing remote audio"));
}

TEST(IntercomReceive, ACallStoppedWhileBufferingPlaysNothing) {
  LogCapture logs;
  Rig rig;
  auto track = std::make_shared<FakeTrack>(
      std::vector<std::vector<uint8_t>>{TonePacket(20), TonePacket(20), TonePacket(20)}, /*hold=*/true);
  std::stop_source call;
  std::thread t([&] { playRemoteTrack(*rig.engine, call.get_token(), track, Config()); });
  // Three packets give six frames, two short of the start, so the stop arrives while they are
  // still held back.
  ASSERT_TRUE(Eventually([&] { return track->delivered.load(); }, 5s));
  call.request_stop();
  t.join();
  EXPECT_FALSE(logs.Has("Buffer filled"));
  // With no call active nothing drains this queue, so zero means the buffered frames were dropped
  // and not pushed on stopping.
  EXPECT_EQ(rig.engine->speakerFeed.Size(), 0u);
  EXPECT_TRUE(logs.Has("Stop playing remote audio"));
}

}  // namespace
}  // namespace zivarar::control
