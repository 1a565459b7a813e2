// A clocked sound card for the virtual lane and the tests: the default ALSA device is an
// `asym` device whose playback `file` plugin writes into FIFOs and whose capture `file`
// plugin reads its `infile` from a FIFO. This rig drains the playback FIFOs and fills the
// capture FIFO at the real sample rate, so blocking device reads and writes run at the
// pace of a real card (ALSA's `null` device alone has no clock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zivarar::sim {

// RMS level and dominant frequency (from zero crossings) of mono 16-bit samples.
struct SoundLevel {
  double rms = 0;
  double hz = 0;
  int peak = 0;
};
SoundLevel MeasureTone(std::span<const int16_t> samples, int rate);

class PacedSound {
 public:
  static constexpr int kIntercomRate = 48000;  // intercom: mono
  static constexpr int kPromptRate = 44100;    // voice prompts: stereo

  // FIFOs go into dir (created if missing). prompt_wav: where the voice prompts that
  // were played are written as a WAV file ("" for nowhere).
  PacedSound(std::string dir, std::string prompt_wav = "");
  ~PacedSound();
  PacedSound(const PacedSound&) = delete;
  PacedSound& operator=(const PacedSound&) = delete;

  // ALSA configuration with the paced device as default.
  std::string AlsaConfig() const;
  void Start();
  void Stop();

  // What the microphone hears: a sine of hz at the given peak (0: silence).
  void SetMicTone(double hz, int peak);
  // A stalled microphone gives no samples at all: reads of it block.
  void SetMicStalled(bool stalled) { mic_stalled_ = stalled; }
  // The last `window` of what the intercom played on the speaker (mono, 48 kHz).
  std::vector<int16_t> SpeakerRecent(std::chrono::milliseconds window) const;
  // Samples the intercom has played so far.
  int64_t SpeakerSamples() const { return speaker_total_.load(); }

 private:
  void Run(std::stop_token st);

  std::string dir_;
  std::string prompt_wav_;
  int mic_fd_ = -1, speaker_fd_ = -1, prompt_fd_ = -1, wav_fd_ = -1;
  int64_t wav_bytes_ = 0;
  std::atomic<double> tone_hz_{0};
  std::atomic<int> tone_peak_{0};
  std::atomic<bool> mic_stalled_{false};
  double phase_ = 0;
  mutable std::mutex mu_;
  std::deque<int16_t> speaker_;  // recent speaker samples (a few seconds)
  std::atomic<int64_t> speaker_total_{0};
  std::jthread thread_;
};

}  // namespace zivarar::sim
