#include "hal/microphone.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/global.h"

namespace zivarar::microphone {

namespace {

Error PaErr(PaError err) { return Error(Pa_GetErrorText(err)); }

// Standard error pointed at /dev/null while the object lives.
class QuietStderr {
 public:
  QuietStderr() {
    saved_ = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

class AudioStream final : public Stream {
 public:
  AudioStream(PaStream* s, int frames) : stream_(s), buf_(static_cast<size_t>(frames)) {}
  ~AudioStream() override { (void)Close(); }

  Result<std::span<const int16_t>> Read() override {
    PaError e = Pa_ReadStream(stream_, buf_.data(), buf_.size());
    if (e != paNoError) return PaErr(e);
    return std::span<const int16_t>(buf_);
  }

  Error Write(std::span<const int16_t> samples) override {
    if (samples.data() != buf_.data()) {
      size_t n = std::min(samples.size(), buf_.size());
      std::copy_n(samples.begin(), n, buf_.begin());
    }
    PaError e = Pa_WriteStream(stream_, buf_.data(), buf_.size());
    if (e != paNoError) return PaErr(e);
    return {};
  }

  Error Close() override {
    if (stream_ == nullptr) return {};
    Log().Info("Audio stream closing");
    Pa_StopStream(stream_);
    PaError e = Pa_CloseStream(stream_);
    stream_ = nullptr;
    if (e != paNoError) return PaErr(e);
    return {};
  }
  Error Stop() override {
    PaError e = Pa_StopStream(stream_);
    return e == paNoError ? Error() : PaErr(e);
  }
  Error Abort() override {
    PaError e = Pa_AbortStream(stream_);
    return e == paNoError ? Error() : PaErr(e);
  }

 private:
  PaStream* stream_;
  // One buffer of `frames` samples in all: the streams in use are mono.
  std::vector<int16_t> buf_;
};

}  // namespace

logger::LoggerSync& Log() {
  static logger::LoggerSync* l = [] {
    auto* lg = new logger::LoggerSync("MICROPHONE", false);
    if (!config::GlobalLogPath.empty()) lg->SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
    lg->SetDefaultStyle();
    return lg;
  }();
  return *l;
}

}  // namespace zivarar::microphone

// The lane plays and records on PortAudio's default devices, which come from its ALSA host
// API. Debian's PortAudio also has a JACK host API; its initialisation opens a JACK client,
// and JACK's client library then creates a Berkeley DB environment in /dev/shm and keeps
// about 1.5 MiB of it resident for the life of the process, even with no JACK server
// running. The program exports its symbols, so this definition is the one PortAudio
// calls: JACK is reported absent and PortAudio leaves its JACK host API out.
extern "C" jack_client_t* jack_client_open(const char*, jack_options_t, jack_status_t* status, ...) {
  if (status) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
  return nullptr;
}

namespace zivarar::microphone {

Error Initialize() {
  PaError e;
  {
    QuietStderr quiet;
    e = Pa_Initialize();
  }
  if (e != paNoError) return Error(std::string("portaudio init error: ") + Pa_GetErrorText(e));
  Log().Info("Microphone Initialized");
  return {};
}

void RemoveAlsaLogs() {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

Result<std::unique_ptr<Stream>> Open(int inputChannels, int outputChannels, int frames, double sampleRate) {
  // 16-bit samples on a default device with its default high latency.
  auto params = [](PaDeviceIndex dev, int channels, bool input) {
    PaStreamParameters p{};
    p.device = dev;
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
    p.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
    return p;
  };
  PaStreamParameters in{}, out{};
  if (inputChannels > 0) {
    if (Pa_GetDefaultInputDevice() == paNoDevice) return Error("no default input device");
    in = params(Pa_GetDefaultInputDevice(), inputChannels, true);
  }
  if (outputChannels > 0) {
    if (Pa_GetDefaultOutputDevice() == paNoDevice) return Error("no default output device");
    out = params(Pa_GetDefaultOutputDevice(), outputChannels, false);
  }
  PaStream* s = nullptr;
  PaError e = Pa_OpenStream(&s, inputChannels > 0 ? &in : nullptr, outputChannels > 0 ? &out : nullptr, sampleRate, static_cast<unsigned long>(frames), paNoFlag, nullptr, nullptr);
  if (e != paNoError) return PaErr(e);
  e = Pa_StartStream(s);
  if (e != paNoError) {
    Pa_CloseStream(s);
    return PaErr(e);
  }
  Log().Infof("Audio stream opened: %d in, %d out, %.0f Hz, %d frames", inputChannels, outputChannels, sampleRate,
              frames);
  return std::unique_ptr<Stream>(std::make_unique<AudioStream>(s, frames));
}

}  // namespace zivarar::microphone
