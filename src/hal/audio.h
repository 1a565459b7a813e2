// Voice prompts: one MP3 file at a time, decoded to 16-bit stereo and played at
// 44 100 Hz on the default ALSA output device. A newer prompt cuts off the playing one.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/logger.h"

namespace zivarar::audio {

// The display's alert screen (message, customCode, iconUrl).
using AlertFunc = std::function<Error(const std::string&, const std::string&, const std::string&)>;

inline constexpr unsigned kSampleRate = 44100;
inline constexpr unsigned kChannels = 2;

logger::LoggerSync& Log();  // "AUDIO"

// Observations of one playback, for tools and tests.
struct PlaybackStats {
  std::string path;
  int64_t frames_written = 0;                                  // stereo frames handed to the device
  std::chrono::steady_clock::time_point run_started{};         // Run entered
  std::chrono::steady_clock::time_point first_frame_written{};  // first frames accepted by the device
  bool cut_off = false;                                       // stopped by a newer prompt
  long source_rate = 0;                                       // sample rate of the file
};

class Player {
 public:
  explicit Player(std::string device = "default");
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Opens the output once. Without a sound device: alert 716 "Speaker tidak terhubung"
  // and the error; every later Run is then skipped.
  Error Initialize(const AlertFunc& alert);
  // Plays the file and returns when it ended, was cut off, or failed. Errors are logged,
  // never returned.
  void Run(const std::string& filePath);
  // Run, returning what happened to this playback.
  PlaybackStats RunWithStats(const std::string& filePath);

  bool ready() const;
  PlaybackStats lastStats() const;
  // Called with every block of decoded samples right before it goes to the device.
  void SetBlockObserver(std::function<void(const int16_t*, size_t frames)> fn);

  void setStop(bool v);
  bool getStop() const;
  void setStoped(bool v);
  bool getStoped() const;

 private:
  std::string device_;
  std::atomic<snd_pcm_t*> pcm_{nullptr};
  Error init_err_;
  std::mutex pcm_mu_;  // one writer of the device at a time
  std::mutex start_mu_;  // one Run at a time takes over the device from the playing one
  mutable std::shared_mutex mutex_;  // stop, stoped
  bool stop_ = false;
  bool stoped_ = true;
  mutable std::mutex stats_mu_;
  PlaybackStats stats_;
  std::function<void(const int16_t*, size_t)> observer_;
};

// The process-wide player and its two operations.
Player& Default();
Error Initialize(const AlertFunc& alert);
void Run(const std::string& filePath);
// Run on a background task of its own: the caller does not wait for the prompt.
void Play(const std::string& filePath);

// Folder of the prompt files, relative to the working directory.
inline constexpr const char* kMediaDir = "./media/v2/";

}  // namespace zivarar::audio
