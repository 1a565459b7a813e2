#include "hal/audio.h"

#include <mpg123.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/global.h"
#include "base/task.h"

namespace zivarar::audio {

namespace {

std::once_flag g_mpg123_once;

// The decoder over a whole file held in memory; 16-bit stereo output at the file's rate.
class Decoder {
 public:
  ~Decoder() {
    if (mh_ != nullptr) {
      mpg123_close(mh_);
      mpg123_delete(mh_);
    }
  }

  Error Open(const std::vector<unsigned char>& bytes) {
    std::call_once(g_mpg123_once, [] { mpg123_init(); });
    int err = MPG123_OK;
    mh_ = mpg123_new(nullptr, &err);
    if (mh_ == nullptr) return Error(mpg123_plain_strerror(err));
    mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_format_none(mh_);
    const long* rates = nullptr;
    size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    for (size_t i = 0; i < nrates; ++i) mpg123_format(mh_, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(mh_) != MPG123_OK) return Error(mpg123_strerror(mh_));
    if (bytes.empty()) return Error("no MP3 frame found: empty file");
    if (mpg123_feed(mh_, bytes.data(), bytes.size()) != MPG123_OK) return Error(mpg123_strerror(mh_));
    int channels = 0, encoding = 0;
    int rc = mpg123_getformat(mh_, &rate_, &channels, &encoding);
    if (rc == MPG123_NEED_MORE) return Error("no MP3 frame found");
    if (rc != MPG123_OK) return Error(mpg123_strerror(mh_));
    if (channels != 2 || encoding != MPG123_ENC_SIGNED_16) return Error("unsupported MP3 output format");
    return {};
  }

  long rate() const { return rate_; }

  // Fills up to max_frames stereo frames; 0 at the end of the stream.
  size_t Read(int16_t* out, size_t max_frames) {
    if (done_) return 0;
    size_t got = 0;
    for (;;) {
      int rc = mpg123_read(mh_, reinterpret_cast<unsigned char*>(out), max_frames * 4, &got);
      if (rc == MPG123_NEW_FORMAT && got == 0) continue;
      if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) done_ = true;  // end of the fed bytes, or a broken frame
      return got / 4;
    }
  }

 private:
  mpg123_handle* mh_ = nullptr;
  long rate_ = 0;
  bool done_ = false;
};

}  // namespace

logger::LoggerSync& Log() {
  static logger::LoggerSync l("AUDIO", false);
  return l;
}

Player::Player(std::string device) : device_(std::move(device)) {}

Player::~Player() {
  if (pcm_ != nullptr) {
    snd_pcm_drain(pcm_);
    snd_pcm_close(pcm_);
  }
}

Error Player::Initialize(const AlertFunc& alert) {
  auto& log = Log();
  if (!config::GlobalLogPath.empty()) log.SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
  log.SetDefaultStyle();
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (rc >= 0) {
    // 100 ms of device buffer; ALSA converts the rate only where the card cannot do 44.1 kHz.
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels, kSampleRate, 1,
                            100000);
    if (rc < 0) {
      snd_pcm_close(pcm);
      pcm = nullptr;
    }
  }
  if (rc < 0) {
    Error err(std::string("open audio output \"") + device_ + "\": " + snd_strerror(rc));
    if (alert) (void)alert("Speaker tidak terhubung", "716", "");
    log.Error("Failed to open audio output: ", err.text());
    init_err_ = err;
    return err;
  }
  // Ready once the device is prepared for the first write.
  snd_pcm_prepare(pcm);
  {
    std::lock_guard<std::mutex> lk(pcm_mu_);
    pcm_ = pcm;
  }
  log.Info("Audio ready");
  return {};
}

bool Player::ready() const { return pcm_ != nullptr; }

void Player::setStop(bool v) {
  std::unique_lock lk(mutex_);
  stop_ = v;
}
bool Player::getStop() const {
  std::shared_lock lk(mutex_);
  return stop_;
}
void Player::setStoped(bool v) {
  std::unique_lock lk(mutex_);
  stoped_ = v;
}
bool Player::getStoped() const {
  std::shared_lock lk(mutex_);
  return stoped_;
}

PlaybackStats Player::lastStats() const {
  std::lock_guard<std::mutex> lk(stats_mu_);
  return stats_;
}

void Player::SetBlockObserver(std::function<void(const int16_t*, size_t)> fn) {
  std::lock_guard<std::mutex> lk(pcm_mu_);
  observer_ = std::move(fn);
}

void Player::Run(const std::string& filePath) { (void)RunWithStats(filePath); }

PlaybackStats Player::RunWithStats(const std::string& filePath) {
  auto& log = Log();
  auto started = std::chrono::steady_clock::now();
  PlaybackStats stats;
  stats.path = filePath;
  stats.run_started = started;
  if (pcm_ == nullptr) {
    log.Warn("Audio context not initialized, skipping playback: ", filePath);
    return stats;
  }
  // Stop the prompt that is playing and wait until it has let go of the device. Two
  // prompts arriving together take turns here, so they never play over each other and
  // the later one wins.
  {
    std::lock_guard<std::mutex> turn(start_mu_);
    setStop(true);
    while (!getStoped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setStop(false);
    setStoped(false);
  }

  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lk(stats_mu_);
      stats_ = stats;
    }
    setStoped(true);
    setStop(true);
  };

  std::vector<unsigned char> bytes;
  {
    std::ifstream f(filePath, std::ios::binary);
    if (!f) {
      int e = errno;
      std::string why = std::strerror(e ? e : ENOENT);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      log.Error("reading my-file.mp3 failed: ", "open " + filePath + ": " + why);
      finish();
      return stats;
    }
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
      log.Error("reading my-file.mp3 failed: ", "read " + filePath + ": I/O error");
      finish();
      return stats;
    }
  }
  Decoder dec;
  if (Error err = dec.Open(bytes)) {
    log.Error("Failed to create MP3 decoder: ", err.text());
    finish();
    return stats;
  }
  stats.source_rate = dec.rate();
  if (dec.rate() != static_cast<long>(kSampleRate)) {
    log.Warn("Prompt is recorded at ", dec.rate(), " Hz, played at ", kSampleRate, " Hz: ", filePath);
  }
  log.Info("Playing ", filePath);

  // Blocks of 10 ms: the stop flag is looked at between blocks.
  constexpr size_t kBlock = kSampleRate / 100;
  std::vector<int16_t> buf(kBlock * kChannels);
  Error close_err;
  bool stopped = false;
  for (;;) {
    if (getStop()) {
      stopped = true;
      break;
    }
    size_t n = dec.Read(buf.data(), kBlock);
    if (n == 0) break;
    std::lock_guard<std::mutex> lk(pcm_mu_);
    if (observer_) observer_(buf.data(), n);
    const int16_t* p = buf.data();
    size_t left = n;
    while (left > 0) {
      snd_pcm_sframes_t w = snd_pcm_writei(pcm_, p, left);
      if (w < 0) {
        w = snd_pcm_recover(pcm_, static_cast<int>(w), 1);
        if (w < 0) {
          close_err = Error(std::string("write: ") + snd_strerror(static_cast<int>(w)));
          break;
        }
        continue;
      }
      if (stats.frames_written == 0 && w > 0) stats.first_frame_written = std::chrono::steady_clock::now();
      stats.frames_written += w;
      p += static_cast<size_t>(w) * kChannels;
      left -= static_cast<size_t>(w);
    }
    if (close_err) break;
  }
  if (!stopped && !close_err && stats.frames_written > 0) {
    // A prompt shorter than the device buffer never reached the start threshold.
    std::lock_guard<std::mutex> lk(pcm_mu_);
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
  }
  // Let the device play out what it holds, unless a newer prompt wants it.
  while (!stopped && !close_err) {
    snd_pcm_sframes_t delay = 0;
    {
      std::lock_guard<std::mutex> lk(pcm_mu_);
      if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm_, &delay) < 0 || delay <= 0) break;
    }
    if (getStop()) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stats.cut_off = stopped;
  {
    // Close the playback: drop what is left and make the device ready for the next one.
    std::lock_guard<std::mutex> lk(pcm_mu_);
    snd_pcm_drop(pcm_);
    int rc = snd_pcm_prepare(pcm_);
    if (!close_err && rc < 0) close_err = Error(snd_strerror(rc));
  }
  if (close_err) {
    log.Error("player.Close failed: ", close_err.text());
  } else {
    log.Info("audio done.");
  }
  finish();
  return stats;
}

Player& Default() {
  // Never destroyed: background prompts may still be running when the process ends.
  static Player* p = new Player();
  return *p;
}

Error Initialize(const AlertFunc& alert) { return Default().Initialize(alert); }

void Run(const std::string& filePath) { Default().Run(filePath); }

void Play(const std::string& filePath) {
  Spawn([filePath] { Default().Run(filePath); });
}

}  // namespace zivarar::audio
