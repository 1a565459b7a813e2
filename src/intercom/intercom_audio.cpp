/*
 * Moves sound between the two device streams and a call, in fixed-size buffers recycled through
 * one shared pool. An AudioEngine runs a capture and a playback thread for as long as it exists; a
 * call only switches whether they exchange frames with the queues. Outgoing sound goes from
 * captureLoop through micBroadcast to the send thread, which applies gain, encodes and writes to
 * the track. Incoming packets are decoded on one thread into a per-track queue, and after a short
 * prebuffer playRemoteTrack passes them on to speakerFeed for playbackLoop. The time of the last
 * loud speaker frame links both directions: it mutes the microphone so that the far side does not
 * hear itself.
 */
#include "intercom/intercom_audio.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "base/task.h"
#include "base/control_log.h"

namespace zivarar::control {

namespace {

constexpr size_t kPoolKeep = 64;  // free buffers kept; more go back to the heap
constexpr size_t kMaxDecodedPerChannel = 960;  // 20 ms at 48 kHz
constexpr int64_t kSpeakerLoudPeak = 1000;
constexpr std::chrono::milliseconds kDuck{250};
constexpr float kFadeStep = 0.2f;
// In mono with 480-sample frames at 48 kHz, 8 frames hold back 80 ms of sound before playback
// starts, and a full call queue of 20 frames is 200 ms.
constexpr size_t kPrebufferFrames = 8;
constexpr size_t kCallQueueFrames = 20;

std::string OpusError(int code) { return opus_strerror(code); }

}  // namespace

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- pool ----

void PcmPool::Prepare(int64_t frameSize) {
  std::lock_guard<std::mutex> lk(mu_);
  size_ = frameSize > 0 ? static_cast<size_t>(frameSize) : 480;
  // Buffers of the former size must not be handed out again; those still in use at this moment are
  // turned away later by the size check in Put.
  free_.clear();
}

Pcm PcmPool::Get() {
  std::lock_guard<std::mutex> lk(mu_);
  if (free_.empty()) return Pcm(size_);
  Pcm b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void PcmPool::Put(Pcm&& buf) {
  std::lock_guard<std::mutex> lk(mu_);
  // Both cases simply let the buffer go: one of another size would break Get's promise of size_
  // samples, and beyond 64 spare buffers the pool would only hoard memory after a burst.
  if (buf.size() != size_ || free_.size() >= kPoolKeep) return;  // freed
  free_.push_back(std::move(buf));
}

size_t PcmPool::bufferSize() const {
  std::lock_guard<std::mutex> lk(mu_);
  return size_;
}

PcmPool& pcmPool() {
  static PcmPool* p = new PcmPool();  // never destroyed: device threads outlive main
  return *p;
}

// ---- engine ----

AudioEngine::AudioEngine(const IntercomConfig& c, std::function<int64_t()> clock)
    : cfg(c), currentInputGain(c.InputGain), now(std::move(clock)) {}

Result<std::unique_ptr<AudioEngine>> AudioEngine::Start(const IntercomConfig& cfg, const StreamOpener& open,
                                                        std::function<int64_t()> now) {
  auto& log = Log();
  std::unique_ptr<AudioEngine> e(new AudioEngine(cfg, std::move(now)));
  log.Info("Starting Persistent Audio Engine (Separate Streams)...");
  const int ch = static_cast<int>(cfg.Channels);
  const int frames = static_cast<int>(cfg.FrameSize);
  const double rate = static_cast<double>(cfg.SampleRate);
  auto mic = open(ch, 0, frames, rate);
  if (!mic.ok()) return Error("failed to open mic stream: " + mic.error().text());
  auto speaker = open(0, ch, frames, rate);
  if (!speaker.ok()) {
    (void)(*mic)->Close();
    return Error("failed to open speaker stream: " + speaker.error().text());
  }
  e->micStream_ = std::move(*mic);
  e->speakerStream_ = std::move(*speaker);
  // The threads keep a plain pointer, which stays valid when the unique_ptr is moved to the
  // caller, because the object itself does not move and its destructor joins both threads.
  AudioEngine* self = e.get();
  log.Info("Audio Engine IO Loop Started");
  e->capture_ = std::jthread([self](std::stop_token st) {
    SetThreadName("audio-in");
    self->captureLoop(st);
  });
  e->playback_ = std::jthread([self](std::stop_token st) {
    SetThreadName("audio-out");
    self->playbackLoop(st);
  });
  return e;
}

AudioEngine::~AudioEngine() {
  // When Start fails to open a device, the engine is destroyed with no threads and null streams;
  // this flag keeps the Close calls below from touching them. After a full start both loops are
  // joined first, so no Read or Write is running when the streams close.
  const bool ran = capture_.joinable();
  capture_.request_stop();
  playback_.request_stop();
  if (capture_.joinable()) capture_.join();
  if (playback_.joinable()) playback_.join();
  if (ran) {
    (void)micStream_->Close();
    (void)speakerStream_->Close();
    Log().Info("Audio Engine IO Loop Stopped");
  }
  DrainQueues();
}

void AudioEngine::captureLoop(std::stop_token st) {
  auto& log = Log();
  log.Info("Audio Engine Mic Loop Started");
  while (!st.stop_requested()) {
    auto got = micStream_->Read();
    if (!got.ok()) {
      log.Errorf("Mic input error: %v", got.error().text());
      SleepFor(st, std::chrono::milliseconds(100));
      continue;
    }
    // The check follows the read on purpose: the blocking read paces the loop, and reading on
    // between calls discards old sound that a new call would otherwise hear first.
    if (!isCallActive.load()) continue;
    Pcm buf = pcmPool().Get();
    const auto& in = *got;
    std::copy_n(in.begin(), std::min(in.size(), buf.size()), buf.begin());
    if (!micBroadcast.TryPush(std::move(buf))) pcmPool().Put(std::move(buf));
  }
  log.Info("Audio Engine Mic Loop Stopped");
}

void AudioEngine::playbackLoop(std::stop_token st) {
  auto& log = Log();
  log.Info("Audio Engine Speaker Loop Started");
  const Pcm silence(static_cast<size_t>(std::max<int64_t>(cfg.FrameSize, 0)), 0);
  while (!st.stop_requested()) {
    std::optional<Pcm> frame;
    if (isCallActive.load()) frame = speakerFeed.TryPop();
    // Silence is written whenever no frame is ready, so the device keeps being fed and the
    // blocking write sets the pace of the loop. A failed write may return at once, hence the pause
    // after it.
    Error err = writeSpeakerData(frame ? std::span<const int16_t>(*frame) : std::span<const int16_t>(silence));
    if (frame) pcmPool().Put(std::move(*frame));
    if (err) SleepFor(st, std::chrono::milliseconds(10));
  }
  log.Info("Audio Engine Speaker Loop Stopped");
}

Error AudioEngine::writeSpeakerData(std::span<const int16_t> frame) {
  const int64_t t = now();
  int peak = 0;
  for (int16_t s : frame) peak = std::max(peak, std::abs(static_cast<int>(s)));
  // Stamped before the write, so the send side already mutes the microphone while the loud frame
  // is being played. A peak of exactly 1000 does not count as loud.
  if (peak > kSpeakerLoudPeak) lastSpeakerActiveTime.store(t);
  Error err = speakerStream_->Write(frame);
  if (err) {
    inWarmup.store(true);
    lastErrorTime.store(t);
    int64_t last = lastWarmupLog.load();
    // At most one warning in 10 seconds: with the last one at 20 s, an error at 25 s is silent and
    // one at 31 s is logged. The exchange lets a single caller win if several get here together.
    if (t - last > std::chrono::nanoseconds(std::chrono::seconds(10)).count() &&
        lastWarmupLog.compare_exchange_strong(last, t)) {
      Log().Warnf("Audio Engine Warmup: %v", err.text());
    }
    return err;
  }
  // Recovery needs more than one second without a failed write, so a single good write between
  // errors does not end the warmup. Zeroing lastWarmupLog then lets the next failure be logged
  // without waiting out the 10 seconds, once the clock itself reads more than that.
  if (inWarmup.load() && t - lastErrorTime.load() > std::chrono::nanoseconds(std::chrono::seconds(1)).count()) {
    bool expected = true;
    if (inWarmup.compare_exchange_strong(expected, false)) {
      Log().Info("Audio Engine Warmup Complete");
      lastWarmupLog.store(0);
    }
  }
  return {};
}

void AudioEngine::DrainQueues() {
  while (auto b = micBroadcast.TryPop()) pcmPool().Put(std::move(*b));
  while (auto b = speakerFeed.TryPop()) pcmPool().Put(std::move(*b));
}

namespace {
std::mutex g_engine_mu;
std::atomic<AudioEngine*> g_engine{nullptr};
}  // namespace

Error StartAudioEngine(const IntercomConfig& cfg) {
  // Held while the devices are opened, so two first calls cannot open them twice. A failed start
  // leaves g_engine null, and the next call tries again.
  std::lock_guard<std::mutex> lk(g_engine_mu);
  if (g_engine.load() != nullptr) return {};
  microphone::RemoveAlsaLogs();
  auto e = AudioEngine::Start(cfg, microphone::Open);
  if (!e.ok()) return e.error();
  g_engine.store(e->release());  // lives for the rest of the process
  return {};
}

AudioEngine* audioEngine() { return g_engine.load(); }

// ---- gain ----

float computeInputGain(int64_t lastSpeakerTime, int64_t now, std::chrono::nanoseconds duckDuration,
                       float currentGain, float targetGain, float fadeStep) {
  // Muting is immediate, recovery gradual: with a target of 0.5 and a step of 0.2, the frames
  // after the duck get 0.2, 0.4 and 0.5. A target below the current gain is taken at once.
  if (now - lastSpeakerTime < duckDuration.count()) return 0;
  if (currentGain < targetGain) return std::min(targetGain, currentGain + fadeStep);
  return targetGain < currentGain ? targetGain : currentGain;
}

void applyGain(std::span<int16_t> samples, float gain) {
  // Clamped before the cast, since converting an out-of-range float to int16_t is undefined; 20000
  // at gain 2 becomes 32767.
  for (int16_t& s : samples) s = static_cast<int16_t>(std::clamp(static_cast<float>(s) * gain, -32768.0f, 32767.0f));
}

// ---- send ----

Result<OpusEncoderPtr> createOpusEncoder(const IntercomConfig& cfg) {
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(cfg.SampleRate), static_cast<int>(cfg.Channels),
                                         OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || enc == nullptr) return Error(OpusError(err));
  OpusEncoderPtr p(enc);
  // Eight bits per sample period, which is one byte: at 48 kHz that is 384 kbit/s, or 480 bytes
  // for a 480-sample frame, matching the FrameSize bytes startSendAudio gives the encoder for
  // output.
  err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(8 * cfg.SampleRate)));
  if (err != OPUS_OK) return Error(OpusError(err));
  return p;
}

std::jthread startSendAudio(AudioEngine& engine, std::stop_token callStop, OpusEncoderPtr encoder,
                            std::shared_ptr<OutgoingTrack> track, const IntercomConfig& cfg) {
  // The engine is captured by reference and must outlive the thread. The jthread's own token is
  // unused, so destroying or joining it before callStop fires would block.
  return std::jthread([&engine, callStop, enc = std::move(encoder), track = std::move(track), cfg](std::stop_token) {
    auto& log = Log();
    log.Info("Intercom send audio stream started");
    const int frameSize = static_cast<int>(cfg.FrameSize);
    std::vector<unsigned char> out(static_cast<size_t>(std::max(frameSize, 1)));
    bool pushFailed = false;
    while (auto frame = engine.micBroadcast.Pop(callStop)) {
      // The gain lives in the engine, so each frame continues the fade where the one before left
      // it. engine.now() is the clock that also stamps lastSpeakerActiveTime; another clock would
      // make the difference meaningless.
      float gain = computeInputGain(engine.lastSpeakerActiveTime.load(), engine.now(), kDuck,
                                    engine.currentInputGain.load(), cfg.InputGain, kFadeStep);
      engine.currentInputGain.store(gain);
      // A negative configured gain mutes the microphone instead of inverting the wave.
      applyGain(*frame, gain > 0 ? gain : 0.0f);
      opus_int32 n = opus_encode(enc.get(), frame->data(), frameSize, out.data(), static_cast<opus_int32>(out.size()));
      // Returned before the result is checked, so a frame that fails to encode still gives its
      // buffer back.
      pcmPool().Put(std::move(*frame));
      if (n < 0) continue;
      Error err = track->WriteSample(std::span<const uint8_t>(out.data(), static_cast<size_t>(n)), cfg.OpusWriteDuration);
      if (err && !pushFailed) {
        // Once per call: a track that refuses frames refuses them 50 times a second.
        log.Warnf("Intercom send audio: frame not sent (%v); later failures of this call are not logged",
                  err.text());
        pushFailed = true;
      }
    }
    log.Info("Intercom send audio stream closed");
  });
}

// ---- receive ----

namespace {

struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

void drainToPool(BoundedQueue<Pcm>& q) {
  while (auto b = q.TryPop()) pcmPool().Put(std::move(*b));
}

// Cuts decoded samples into buffers of FrameSize; false once the call is stopped.
bool chunkAndPush(std::span<const int16_t> samples, size_t frameSize, BoundedQueue<Pcm>& q, std::stop_token st) {
  // In mono, a 20 ms packet of 960 samples with a frame size of 480 gives two pieces, at offsets 0
  // and 480.
  for (size_t off = 0; off < samples.size(); off += frameSize) {
    const size_t piece = std::min(frameSize, samples.size() - off);
    Pcm buf = pcmPool().Get();
    std::copy_n(samples.begin() + static_cast<ptrdiff_t>(off), std::min(piece, buf.size()), buf.begin());
    if (st.stop_requested()) {
      pcmPool().Put(std::move(buf));
      return false;
    }
    if (!q.TryPush(std::move(buf))) pcmPool().Put(std::move(buf));  // that piece is lost
  }
  return true;
}

void readAndDecodeLoop(OpusDecoder* dec, IncomingTrack& track, BoundedQueue<Pcm>& q, std::stop_token st,
                       const IntercomConfig& cfg) {
  auto& log = Log();
  const size_t channels = static_cast<size_t>(std::max<int64_t>(cfg.Channels, 1));
  std::vector<int16_t> pcm(kMaxDecodedPerChannel * channels);
  const size_t frameSize = cfg.FrameSize > 0 ? static_cast<size_t>(cfg.FrameSize) : 480;
  while (!st.stop_requested()) {
    auto pkt = track.ReadRTP(st);
    if (!pkt.ok()) {
      if (pkt.error().text() != kEndOfStream && !st.stop_requested()) {
        log.Errorf("error reading rtp: %v", pkt.error().text());
      }
      break;
    }
    // The capacity and the result both count samples per channel, hence the multiplication below.
    // A packet holding more than 960 per channel is reported as an error and skipped, and the loop
    // goes on with the next one.
    int n = opus_decode(dec, pkt->payload.data(), static_cast<opus_int32>(pkt->payload.size()), pcm.data(),
                        static_cast<int>(kMaxDecodedPerChannel), 0);
    if (n < 0) {
      log.Errorf("error decoding opus: %v", OpusError(n));
      continue;
    }
    const size_t total = static_cast<size_t>(n) * channels;
    applyGain(std::span<int16_t>(pcm.data(), total), cfg.OutputGain);
    if (!chunkAndPush(std::span<const int16_t>(pcm.data(), total), frameSize, q, st)) break;
  }
  // Reached on every way out of the loop; it is how pushToEngineLoop learns that the track has
  // ended while the call is still up.
  q.Close();
}

void pushToEngineLoop(AudioEngine& engine, BoundedQueue<Pcm>& q, std::stop_token st) {
  for (;;) {
    auto buf = q.Pop(st);
    if (!buf) {
      if (st.stop_requested()) drainToPool(q);
      return;  // stopped, or the decoder ended
    }
    // The stop may arrive while a frame is being taken; checking again keeps sound of an ended
    // call from being added to speakerFeed.
    if (st.stop_requested()) {
      pcmPool().Put(std::move(*buf));
      drainToPool(q);
      return;
    }
    if (!engine.speakerFeed.TryPush(std::move(*buf))) pcmPool().Put(std::move(*buf));  // frame lost
  }
}

}  // namespace

void playRemoteTrack(AudioEngine& engine, std::stop_token callStop, std::shared_ptr<IncomingTrack> track,
                     const IntercomConfig& cfg) {
  auto& log = Log();
  int err = OPUS_OK;
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> dec(
      opus_decoder_create(static_cast<opus_int32>(cfg.SampleRate), static_cast<int>(cfg.Channels), &err));
  if (err != OPUS_OK || !dec) {
    log.Errorf("failed to create opus decoder: %v", OpusError(err));
    return;
  }
  log.Info("Start playing remote audio (Engine Pushed)");
  BoundedQueue<Pcm> q(kCallQueueFrames);
  {
    // Uses dec, q and the other locals by reference. The inner block joins this thread before they
    // are destroyed, and before the final drain, so nothing can be pushed after it.
    std::jthread decoder([&](std::stop_token) { readAndDecodeLoop(dec.get(), *track, q, callStop, cfg); });
    log.Info("Buffering audio...");
    bool filled = false;
    while (!callStop.stop_requested()) {
      if (q.Size() >= kPrebufferFrames) {
        filled = true;
        break;
      }
      SleepFor(callStop, std::chrono::milliseconds(20));
    }
    if (filled) {
      log.Info("Buffer filled, starting push to engine");
      pushToEngineLoop(engine, q, callStop);
    }
    // The decoder thread ends with the call or with its track.
  }
  drainToPool(q);
  log.Info("Stop playing remote audio");
}

}  // namespace zivarar::control
