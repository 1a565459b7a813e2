/*
 * Gives sound devices a real-time clock: a thread moves audio through three FIFOs in 10 ms ticks,
 * and an ALSA configuration text points the default device at them. The constructor makes the
 * FIFOs, so it must run before a player or recorder opens them. After Start, each tick offers a
 * sine to the capture side, moves intercom audio into a bounded buffer shared under mu_, and
 * appends voice prompts to an optional WAV file. The destructor completes that file once the
 * thread has ended. MeasureTone turns samples into level and frequency.
 */
#include "sound_rig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace zivarar::sim {

namespace {

constexpr auto kTick = std::chrono::milliseconds(10);
constexpr size_t kSpeakerKeep = PacedSound::kIntercomRate * 5;  // 5 s
constexpr int kPipeSize = 8192;  // ~40 ms of intercom audio waits in a FIFO at most

// Replaces whatever stood at the path, so audio left by an earlier run cannot be read. Returns -1
// on failure, and the users of the descriptor skip negative values.
int OpenFifo(const std::string& path) {
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0) return -1;
  // Read and write ends in one: opening never blocks, and the device side never sees
  // end of file or a broken pipe while the rig runs.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // A smaller pipe limits how far a writer can run ahead of the clock, since a full FIFO is what
  // holds it back.
  if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  return fd;
}

void PutLe16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void PutLe32(std::string& s, uint32_t v) {
  PutLe16(s, static_cast<uint16_t>(v & 0xFFFF));
  PutLe16(s, static_cast<uint16_t>(v >> 16));
}

// Builds the 44-byte PCM header; the RIFF size is 36 + data because it leaves out its own first 8
// bytes. For 44100 Hz stereo the byte rate is 176400 and the frame size 4.
std::string WavHeader(uint32_t data_bytes, int rate, int channels) {
  std::string h = "RIFF";
  PutLe32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  PutLe32(h, 16);
  PutLe16(h, 1);
  PutLe16(h, static_cast<uint16_t>(channels));
  PutLe32(h, static_cast<uint32_t>(rate));
  PutLe32(h, static_cast<uint32_t>(rate * channels * 2));
  PutLe16(h, static_cast<uint16_t>(channels * 2));
  PutLe16(h, 16);
  h += "data";
  PutLe32(h, data_bytes);
  return h;
}

// Reads up to `want` bytes that are there now.
size_t Drain(int fd, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    // An empty non-blocking FIFO gives -1 here, which simply ends the tick's read with what has
    // arrived.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

SoundLevel MeasureTone(std::span<const int16_t> samples, int rate) {
  SoundLevel l;
  if (samples.empty()) return l;
  double sum = 0;
  for (int16_t s : samples) {
    sum += double(s) * s;
    // Widening to int first keeps the absolute value of -32768 representable.
    l.peak = std::max(l.peak, std::abs(int(s)));
  }
  l.rms = std::sqrt(sum / double(samples.size()));
  // Upward crossings of a small band around zero, so that noise does not count.
  const int band = std::max(50, l.peak / 10);
  int crossings = 0;
  bool low = samples[0] < -band;
  size_t first = 0, last = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i] < -band) {
      low = true;
    } else if (low && samples[i] > band) {
      low = false;
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // N crossings enclose N - 1 periods: 11 crossings spanning 4800 samples at 48000 Hz give 10 *
  // 48000 / 4800 = 100 Hz. With fewer than two, hz stays 0.
  if (crossings >= 2) l.hz = double(crossings - 1) * rate / double(last - first);
  return l;
}

PacedSound::PacedSound(std::string dir, std::string prompt_wav)
    : dir_(std::move(dir)), prompt_wav_(std::move(prompt_wav)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  mic_fd_ = OpenFifo(dir_ + "/mic.raw");
  speaker_fd_ = OpenFifo(dir_ + "/speaker-48000-1.raw");
  prompt_fd_ = OpenFifo(dir_ + "/speaker-44100-2.raw");
  if (!prompt_wav_.empty()) {
    wav_fd_ = ::open(prompt_wav_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (wav_fd_ >= 0) {
      // The sizes are unknown yet, so this header with zero data only reserves the 44 bytes that
      // the destructor overwrites in place.
      std::string h = WavHeader(0, kPromptRate, 2);
      (void)!::write(wav_fd_, h.data(), h.size());
    }
  }
}

PacedSound::~PacedSound() {
  // The thread must be joined before the descriptors close and before wav_bytes_ is read, as Run
  // uses both without a lock.
  Stop();
  for (int fd : {mic_fd_, speaker_fd_, prompt_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  if (wav_fd_ >= 0) {
    std::string h = WavHeader(static_cast<uint32_t>(wav_bytes_), kPromptRate, 2);
    (void)!::pwrite(wav_fd_, h.data(), h.size(), 0);
    ::close(wav_fd_);
  }
}

std::string PacedSound::AlsaConfig() const {
  // "%r-%c" in the playback file name gives each sample format its own FIFO: the
  // intercom (48 kHz mono) and the voice prompts (44.1 kHz stereo) share the device.
  return "pcm.!default {\n"
         "  type asym\n"
         "  playback.pcm {\n"
         "    type file\n"
         "    slave.pcm { type null }\n"
         "    file \"" + dir_ + "/speaker-%r-%c.raw\"\n"
         "    format \"raw\"\n"
         "  }\n"
         "  capture.pcm {\n"
         "    type file\n"
         "    slave.pcm { type null }\n"
         "    file \"/dev/null\"\n"
         "    infile \"" + dir_ + "/mic.raw\"\n"
         "    format \"raw\"\n"
         "  }\n"
         "}\n";
}

void PacedSound::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void PacedSound::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PacedSound::SetMicTone(double hz, int peak) {
  tone_hz_ = hz;
  tone_peak_ = peak;
}

std::vector<int16_t> PacedSound::SpeakerRecent(std::chrono::milliseconds window) const {
  std::lock_guard<std::mutex> lk(mu_);
  // Gives fewer samples when less has been played; 500 ms asks for 24000.
  size_t n = std::min(speaker_.size(), static_cast<size_t>(window.count() * kIntercomRate / 1000));
  return std::vector<int16_t>(speaker_.end() - static_cast<ptrdiff_t>(n), speaker_.end());
}

void PacedSound::Run(std::stop_token st) {
  const size_t mic_per_tick = kIntercomRate / 100;
  // 441 stereo frames of 4 bytes, 1764 bytes per tick.
  const size_t prompt_bytes_per_tick = kPromptRate / 100 * 4;
  std::vector<int16_t> mic(mic_per_tick);
  std::vector<int16_t> speaker(mic_per_tick);
  std::vector<char> prompt(prompt_bytes_per_tick);
  auto next = std::chrono::steady_clock::now();
  while (!st.stop_requested()) {
    // Advancing a fixed deadline, not sleeping 10 ms from now, keeps the average rate exact: a
    // late tick is followed by shorter sleeps.
    next += kTick;
    // Microphone: one tick of tone or silence (dropped when nobody reads it).
    const double hz = tone_hz_.load();
    const int peak = tone_peak_.load();
    for (auto& s : mic) {
      s = static_cast<int16_t>(peak * std::sin(phase_));
      // The phase carries over between ticks, so the tone has no jump at their borders.
      phase_ += 2 * M_PI * hz / kIntercomRate;
      if (phase_ > 2 * M_PI) phase_ -= 2 * M_PI;
    }
    if (mic_fd_ >= 0 && !mic_stalled_) (void)!::write(mic_fd_, mic.data(), mic.size() * 2);
    // Speaker: one tick's worth, at most.
    if (speaker_fd_ >= 0) {
      size_t got = Drain(speaker_fd_, reinterpret_cast<char*>(speaker.data()), mic_per_tick * 2) / 2;
      if (got > 0) {
        std::lock_guard<std::mutex> lk(mu_);
        speaker_.insert(speaker_.end(), speaker.begin(), speaker.begin() + static_cast<ptrdiff_t>(got));
        while (speaker_.size() > kSpeakerKeep) speaker_.pop_front();
        // Unlike the buffer, this total is not reduced by trimming.
        speaker_total_ += static_cast<int64_t>(got);
      }
    }
    if (prompt_fd_ >= 0) {
      size_t got = Drain(prompt_fd_, prompt.data(), prompt.size());
      // Silence between prompts is not recorded, so they follow each other directly in the file.
      if (got > 0 && wav_fd_ >= 0 && ::write(wav_fd_, prompt.data(), got) > 0) wav_bytes_ += static_cast<int64_t>(got);
    }
    std::this_thread::sleep_until(next);
  }
}

}  // namespace zivarar::sim
