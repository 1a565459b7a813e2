// The intercom's audio engine: one microphone and one speaker stream that run for the
// life of the process, and per call the send pipeline (microphone → ducking gain → Opus →
// outgoing track) and the receive pipeline (incoming RTP → Opus → gain → prebuffer →
// speaker). Between calls the microphone frames are dropped and the speaker plays
// silence.
#pragma once

#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "hal/microphone.h"

namespace zivarar::control {

// The intercom's audio settings, copied from the gate parameters at start-up.
struct IntercomConfig {
  int64_t SampleRate = 0;
  int64_t FrameSize = 0;
  int64_t Channels = 0;
  std::chrono::milliseconds OpusWriteDuration{0};
  float InputGain = 0;
  float OutputGain = 0;
};

// One buffer of PCM samples; it has one owner at a time.
using Pcm = std::vector<int16_t>;

// Process-wide pool of fixed-size sample buffers, so the device loops do not allocate.
class PcmPool {
 public:
  // Buffers hold frameSize samples (480 when frameSize is 0 or less).
  void Prepare(int64_t frameSize);
  Pcm Get();
  void Put(Pcm&& buf);
  size_t bufferSize() const;

 private:
  mutable std::mutex mu_;
  size_t size_ = 480;
  std::vector<Pcm> free_;
};
PcmPool& pcmPool();

// What the pipelines need of a call's tracks.
class OutgoingTrack {
 public:
  virtual ~OutgoingTrack() = default;
  // One encoded frame with the duration it covers.
  virtual Error WriteSample(std::span<const uint8_t> frame, std::chrono::nanoseconds duration) = 0;
};

struct RtpPacket {
  uint8_t payloadType = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
};

// Text of the error ReadRTP returns at the end of the stream.
inline constexpr const char* kEndOfStream = "EOF";

class IncomingTrack {
 public:
  virtual ~IncomingTrack() = default;
  virtual std::string CodecMimeType() const = 0;  // "audio/opus" for Opus
  // The next packet; kEndOfStream once the track has ended, another error when st is
  // asked to stop first.
  virtual Result<RtpPacket> ReadRTP(std::stop_token st) = 0;
};

// Nanoseconds on the monotonic clock: the ducking of the microphone measures how long
// ago the speaker was active, and a step of the wall clock must not stretch it.
int64_t MonotonicNanos();

using StreamOpener =
    std::function<Result<std::unique_ptr<microphone::Stream>>(int in, int out, int frames, double rate)>;

class AudioEngine {
 public:
  // Opens the capture stream, then the playback stream, and starts the engine's threads.
  static Result<std::unique_ptr<AudioEngine>> Start(const IntercomConfig& cfg, const StreamOpener& open,
                                                    std::function<int64_t()> now = MonotonicNanos);
  // Ends the threads and closes both streams (the process-wide engine is never stopped).
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  void SetCallActive(bool active) { isCallActive.store(active); }
  // Plays one frame: remembers when the speaker was loud, keeps the warm-up state.
  Error writeSpeakerData(std::span<const int16_t> frame);
  // Takes and returns to the pool every frame waiting in micBroadcast and speakerFeed.
  void DrainQueues();

  const IntercomConfig cfg;
  BoundedQueue<Pcm> micBroadcast{5};
  BoundedQueue<Pcm> speakerFeed{10};
  std::atomic<bool> isCallActive{false};
  std::atomic<int64_t> lastWarmupLog{0};
  std::atomic<int64_t> lastErrorTime{0};
  std::atomic<bool> inWarmup{false};
  std::atomic<int64_t> lastSpeakerActiveTime{0};
  std::atomic<float> currentInputGain;
  std::function<int64_t()> now;

 private:
  AudioEngine(const IntercomConfig& cfg, std::function<int64_t()> now);
  void captureLoop(std::stop_token st);
  void playbackLoop(std::stop_token st);

  std::unique_ptr<microphone::Stream> micStream_;
  std::unique_ptr<microphone::Stream> speakerStream_;
  // The two loops; each ends at its next device period once asked to stop.
  std::jthread capture_;
  std::jthread playback_;
};

// The process-wide engine: started once (a second call while it runs does nothing);
// null until then.
Error StartAudioEngine(const IntercomConfig& cfg);
AudioEngine* audioEngine();

// The microphone gain for the next frame: 0 while the speaker played loud within
// duckDuration, then back up by fadeStep a frame to targetGain (a lower target at once).
float computeInputGain(int64_t lastSpeakerTime, int64_t now, std::chrono::nanoseconds duckDuration,
                       float currentGain, float targetGain, float fadeStep);

// Multiplies every sample by gain, clamped to the 16-bit range and truncated toward zero.
void applyGain(std::span<int16_t> samples, float gain);

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;
Result<OpusEncoderPtr> createOpusEncoder(const IntercomConfig& cfg);

// The send pipeline of one call on a thread of its own; it ends when callStop is given.
std::jthread startSendAudio(AudioEngine& engine, std::stop_token callStop, OpusEncoderPtr encoder,
                            std::shared_ptr<OutgoingTrack> track, const IntercomConfig& cfg);

// The receive pipeline of one call, on the calling thread, until the call ends or the
// track does.
void playRemoteTrack(AudioEngine& engine, std::stop_token callStop, std::shared_ptr<IncomingTrack> track,
                     const IntercomConfig& cfg);

}  // namespace zivarar::control
