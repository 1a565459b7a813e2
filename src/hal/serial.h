// A serial port at 38400 baud, 8 data bits, no parity, 1 stop bit, raw: every line
// setting is written when the port opens, none is kept from what the port had before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace zivarar::paymentreader {

class SerialPort {
 public:
  // Opens the port by path (a tty or a pseudo-terminal) and sets the line.
  static Result<SerialPort> Open(const std::string& path);

  SerialPort(SerialPort&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SerialPort& operator=(SerialPort&& o) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  // Waits at most timeout for bytes and reads up to max of them; 0 bytes read means
  // silence (a zero timeout takes only what is already there). A hung-up or failed line
  // is an error. wakeFd, when given, is watched too: once it is readable the wait ends
  // with 0 bytes (the caller clears it).
  Result<size_t> Read(uint8_t* buf, size_t max, std::chrono::milliseconds timeout, int wakeFd = -1);
  // Writes all of the bytes; a port that takes nothing for 1 s is an error.
  Error Write(const uint8_t* p, size_t n);
  int fd() const { return fd_; }

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zivarar::paymentreader
