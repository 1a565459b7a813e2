// The intercom's sound devices: blocking PortAudio streams on the default input and
// output devices, opened once and kept for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/logger.h"

namespace zivarar::microphone {

logger::LoggerSync& Log();  // "MICROPHONE"

// One device stream moving buffers of a fixed number of samples.
class Stream {
 public:
  virtual ~Stream() = default;
  // Blocks until the device delivers one buffer; the view is the stream's own buffer,
  // overwritten by the next Read.
  virtual Result<std::span<const int16_t>> Read() = 0;
  // Copies up to one buffer of samples into the stream's buffer and blocks until the
  // device has taken the whole buffer.
  virtual Error Write(std::span<const int16_t> samples) = 0;
  virtual Error Close() = 0;
  virtual Error Stop() = 0;
  virtual Error Abort() = 0;
};

// Initialises PortAudio; the sound system's own messages on standard error are hidden
// meanwhile. "portaudio init error: %v" on failure.
Error Initialize();

// Opens and starts a blocking stream of 16-bit samples on the default input device
// (inputChannels > 0) and/or the default output device (outputChannels > 0).
Result<std::unique_ptr<Stream>> Open(int inputChannels, int outputChannels, int frames, double sampleRate);

// Points standard error at /dev/null for the rest of the process (what the sound system
// prints there never reaches the journal).
void RemoveAlsaLogs();

}  // namespace zivarar::microphone
