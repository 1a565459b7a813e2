#include "hal/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zivarar::paymentreader {

namespace {

Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

Result<SerialPort> SerialPort::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errno("open " + path);
  SerialPort port(fd);
  // Start from a zeroed record so that nothing of the port's earlier settings survives.
  termios tio{};
  tio.c_cflag = CS8 | CREAD | CLOCAL;  // 8 data bits, no parity, 1 stop bit, no modem lines
  tio.c_iflag = 0;                     // no CR/NL mapping, no XON/XOFF, no parity marks
  tio.c_oflag = 0;                     // bytes leave as given
  tio.c_lflag = 0;                     // no canonical mode, echo or signals
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 5;  // a read returns after at most 500 ms
  if (::cfsetispeed(&tio, B38400) != 0 || ::cfsetospeed(&tio, B38400) != 0) return Errno("set speed " + path);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return Errno("set line " + path);
  ::tcflush(fd, TCIOFLUSH);
  // Reads wait in poll(); the descriptor itself never blocks.
  return port;
}

SerialPort& SerialPort::operator=(SerialPort&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> SerialPort::Read(uint8_t* buf, size_t max, std::chrono::milliseconds timeout, int wakeFd) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t nfds = wakeFd >= 0 ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int rc;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    rc = ::poll(fds, nfds, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc < 0) return Errno("poll");
  if (rc == 0) return size_t{0};
  const pollfd& p = fds[0];
  if (p.revents & POLLNVAL) return Error("read: port closed");
  if (p.revents == 0) return size_t{0};  // woken through wakeFd
  ssize_t n;
  do {
    n = ::read(fd_, buf, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN) return size_t{0};
    return Errno("read");
  }
  // Readable but nothing to read: the line has hung up (device gone).
  if (n == 0) return Error("read: end of file");
  return static_cast<size_t>(n);
}

Error SerialPort::Write(const uint8_t* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd_, p + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pf{fd_, POLLOUT, 0};
      int rc = ::poll(&pf, 1, 1000);
      if (rc == 0) return Error("write: port does not take bytes");
      if (rc < 0 && errno != EINTR) return Errno("poll");
      continue;
    }
    if (w < 0) return Errno("write");
    off += static_cast<size_t>(w);
  }
  return {};
}

}  // namespace zivarar::paymentreader
