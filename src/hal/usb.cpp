/*
 * Opens a USB device by vendor and product id and moves bytes through it, either over libusb or,
 * when the platform names a simulation directory, over Unix stream sockets. Open picks the backend
 * and hands out a Device that owns its handles. With libusb, ClaimInterface has to come before
 * WriteOut, OpenIn and ReadIn, because they look their endpoint up in the claimed alternate
 * setting; the simulated device accepts the setup calls without doing anything. In both backends
 * WriteOut waits in short slices so that a stop token can end it early.
 */
#include "hal/usb.h"
#include "base/platform.h"

#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zivarar::usb {

std::string IdText(uint16_t vid, uint16_t pid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x:%04x", vid, pid);
  return buf;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a waiting transfer looks whether it was cancelled.
constexpr auto kCancelSlice = std::chrono::milliseconds(20);

Error NotFound(uint16_t vid, uint16_t pid) { return Error("device " + IdText(vid, pid) + " not found"); }
Error TimedOut() { return Error("usb: transfer timed out"); }
Error Cancelled() { return Error("usb: transfer cancelled"); }

// libusb takes 0 as no limit, so a missing limit becomes the default and an OUT transfer stays
// bounded.
int OutLimitMs(int timeout_ms) { return timeout_ms > 0 ? timeout_ms : kOutTimeoutMs; }

// ---------------------------------------------------------------------------------
// libusb

Error UsbError(int code) {
  return Error(std::string("libusb: ") + libusb_strerror(static_cast<libusb_error>(code)) + " [code " +
               std::to_string(code) + "]");
}

class LibusbDevice : public Device {
 public:
  // Runs inside the event handling of WriteOut and sets an int on that method's stack, so WriteOut
  // must not return while the transfer is pending.
  static void LIBUSB_CALL Completed(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

  LibusbDevice(libusb_context* ctx, libusb_device_handle* h) : ctx_(ctx), h_(h) {}
  ~LibusbDevice() override {
    if (claimed_ >= 0) libusb_release_interface(h_, claimed_);
    libusb_close(h_);
    libusb_exit(ctx_);
  }

  Error SetConfiguration(int cfg) override {
    int active = -1;
    int rc = libusb_get_configuration(h_, &active);
    if (rc != 0) return UsbError(rc);
    // Setting the configuration that is already active would make libusb reset the device lightly,
    // so that case returns early.
    if (active == cfg) return {};
    rc = libusb_set_configuration(h_, cfg);
    return rc == 0 ? Error() : UsbError(rc);
  }

  Error ClaimInterface(int intf, int alt) override {
    int rc = libusb_claim_interface(h_, intf);
    if (rc != 0) return UsbError(rc);
    // Recorded before the alternate setting is chosen, so the destructor releases the interface
    // even if that step fails.
    claimed_ = intf;
    alt_ = alt;
    if (alt != 0) {
      rc = libusb_set_interface_alt_setting(h_, intf, alt);
      if (rc != 0) return UsbError(rc);
    }
    return {};
  }

  Error WriteOut(int ep, const Bytes& data, int timeout_ms, std::stop_token cancel) override {
    uint8_t addr = static_cast<uint8_t>(ep & 0x0f);
    int type = 0;
    if (Error err = EndpointType(addr, type)) return err;
    // libusb wants a mutable buffer although an OUT transfer only reads it.
    Bytes copy = data;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return UsbError(LIBUSB_ERROR_NO_MEM);
    int completed = 0;
    const unsigned int limit = static_cast<unsigned int>(OutLimitMs(timeout_ms));
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
      libusb_fill_interrupt_transfer(t, h_, addr, copy.data(), static_cast<int>(copy.size()), &Completed,
                                     &completed, limit);
    } else {
      libusb_fill_bulk_transfer(t, h_, addr, copy.data(), static_cast<int>(copy.size()), &Completed, &completed,
                                limit);
    }
    int rc = libusb_submit_transfer(t);
    if (rc != 0) {
      libusb_free_transfer(t);
      return UsbError(rc);
    }
    // libusb ends the transfer at its time limit; a cancel ends it sooner. Either way
    // the transfer is over (and its buffer free) when the loop leaves.
    bool cancelled = false;
    while (completed == 0) {
      // Cancelling only asks; the loop goes on until Completed has run, since libusb may still use
      // the buffer and the flag.
      if (!cancelled && cancel.stop_requested()) {
        libusb_cancel_transfer(t);
        cancelled = true;
      }
      timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kCancelSlice).count())};
      // Passing the flag makes libusb check it under its lock, so a completion handled by another
      // thread does not cost a full slice.
      rc = libusb_handle_events_timeout_completed(ctx_, &tv, &completed);
      if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
        if (!cancelled) libusb_cancel_transfer(t);
        cancelled = true;
        std::this_thread::sleep_for(kCancelSlice);
      }
    }
    const libusb_transfer_status status = t->status;
    libusb_free_transfer(t);
    // The final status decides, not the cancel request: a transfer that finished just before the
    // cancel took hold still counts as sent.
    switch (status) {
      case LIBUSB_TRANSFER_COMPLETED: return {};
      case LIBUSB_TRANSFER_TIMED_OUT: return TimedOut();
      case LIBUSB_TRANSFER_CANCELLED: return Cancelled();
      case LIBUSB_TRANSFER_NO_DEVICE: return UsbError(LIBUSB_ERROR_NO_DEVICE);
      case LIBUSB_TRANSFER_STALL: return UsbError(LIBUSB_ERROR_PIPE);
      case LIBUSB_TRANSFER_OVERFLOW: return UsbError(LIBUSB_ERROR_OVERFLOW);
      default: return UsbError(LIBUSB_ERROR_IO);
    }
  }

  Error OpenIn(int ep) override {
    int type = 0;
    // Only checks that the endpoint exists; nothing is started or kept. Endpoint 1 is looked up as
    // 0x81, the top bit meaning IN.
    return EndpointType(static_cast<uint8_t>(0x80 | (ep & 0x0f)), type);
  }

  Result<Bytes> ReadIn(int ep, size_t max, int timeout_ms) override {
    uint8_t addr = static_cast<uint8_t>(0x80 | (ep & 0x0f));
    int type = 0;
    if (Error err = EndpointType(addr, type)) return err;
    Bytes buf(max);
    int got = 0;
    unsigned int limit = timeout_ms > 0 ? static_cast<unsigned int>(timeout_ms) : 0;
    int rc = type == LIBUSB_TRANSFER_TYPE_BULK
                 ? libusb_bulk_transfer(h_, addr, buf.data(), static_cast<int>(max), &got, limit)
                 : libusb_interrupt_transfer(h_, addr, buf.data(), static_cast<int>(max), &got, limit);
    // SimDevice uses the same bare text, so callers can tell silence from failure alike on both
    // backends.
    if (rc == LIBUSB_ERROR_TIMEOUT) return Error("timeout");
    if (rc != 0) return UsbError(rc);
    buf.resize(static_cast<size_t>(got));
    return buf;
  }

 private:
  // Transfer type of an endpoint of the claimed interface's alternate setting.
  Error EndpointType(uint8_t addr, int& type) {
    if (claimed_ < 0) return Error("usb: no interface claimed");
    libusb_config_descriptor* cfg = nullptr;
    int rc = libusb_get_active_config_descriptor(libusb_get_device(h_), &cfg);
    if (rc != 0) return UsbError(rc);
    bool found = false;
    for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      for (int a = 0; a < itf.num_altsetting && !found; ++a) {
        const libusb_interface_descriptor& d = itf.altsetting[a];
        // The same address can occur in several alternate settings with different types, so
        // interface and setting must both match.
        if (d.bInterfaceNumber != claimed_ || d.bAlternateSetting != alt_) continue;
        for (int e = 0; e < d.bNumEndpoints; ++e) {
          if (d.endpoint[e].bEndpointAddress == addr) {
            // The low two bits hold the type: 2 is bulk, 3 is interrupt.
            type = d.endpoint[e].bmAttributes & 0x03;
            found = true;
            break;
          }
        }
      }
    }
    libusb_free_config_descriptor(cfg);
    if (!found) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "usb: endpoint 0x%02x not found on interface %d alternate %d", addr,
                    claimed_, alt_);
      return Error(buf);
    }
    return {};
  }

  libusb_context* ctx_;
  libusb_device_handle* h_;
  int claimed_ = -1;
  int alt_ = 0;
};

Result<std::unique_ptr<Device>> OpenLibusb(uint16_t vid, uint16_t pid) {
  libusb_context* ctx = nullptr;
  int rc = libusb_init(&ctx);
  if (rc != 0) return UsbError(rc);
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) {
    libusb_exit(ctx);
    return UsbError(static_cast<int>(n));
  }
  libusb_device_handle* h = nullptr;
  int open_rc = 0;
  bool matched = false;
  // The first device with both ids is the only one tried, even when opening it fails.
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    if (desc.idVendor != vid || desc.idProduct != pid) continue;
    matched = true;
    open_rc = libusb_open(list[i], &h);
    break;
  }
  // Drops the list's references; an opened handle holds its own to the device.
  libusb_free_device_list(list, 1);
  if (!matched || open_rc != 0) {
    libusb_exit(ctx);
    return matched ? UsbError(open_rc) : NotFound(vid, pid);
  }
  // libusb then detaches a kernel driver when the interface is claimed and puts it back on
  // release. Platforms without this feature carry on.
  rc = libusb_set_auto_detach_kernel_driver(h, 1);
  if (rc != 0 && rc != LIBUSB_ERROR_NOT_SUPPORTED) {
    libusb_close(h);
    libusb_exit(ctx);
    return UsbError(rc);
  }
  return std::unique_ptr<Device>(new LibusbDevice(ctx, h));
}

// ---------------------------------------------------------------------------------
// Simulated devices on Unix stream sockets.

// Connects to a simulated device. The connect itself never waits long (a device that
// stopped accepting reads as busy); the descriptor comes back in blocking mode.
Result<int> Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >=: with a 108-byte sun_path the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) return Error("usb: simulated device path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(std::string("usb: socket: ") + std::strerror(errno));
  const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    // A non-blocking Unix connect gives EAGAIN when the listener's queue is full, so it is retried
    // every 20 ms for up to a second.
    if (e == EAGAIN && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(kCancelSlice);
      continue;
    }
    ::close(fd);
    return Error(e == EAGAIN ? std::string("device busy") : std::strerror(e));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Waits until fd is ready for events, the deadline passes or cancel is asked to stop.
Error WaitReady(int fd, short events, SteadyClock::time_point deadline, const std::stop_token& cancel) {
  for (;;) {
    // Cancel is checked before the deadline, so it wins when both apply, and each poll is cut to
    // about 20 ms so that a stop is noticed soon.
    if (cancel.stop_requested()) return Cancelled();
    const auto now = SteadyClock::now();
    if (now >= deadline) return TimedOut();
    const auto slice = std::min<SteadyClock::duration>(deadline - now, kCancelSlice);
    pollfd p{fd, events, 0};
    // Rounded up, as a remainder of 0.4 ms cut to 0 would make the loop spin until the deadline.
    int rc = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc < 0 && errno != EINTR) return Error(std::string("usb: poll: ") + std::strerror(errno));
    // Hang-up and error events count as ready too; the caller's next send or read then reports the
    // cause.
    if (rc > 0) return {};
  }
}

// Each WriteOut makes its own connection, while reads share one lasting connection in in_fd_,
// which is -1 when closed.
class SimDevice : public Device {
 public:
  SimDevice(std::string path, uint16_t vid, uint16_t pid) : path_(std::move(path)), vid_(vid), pid_(pid) {}
  ~SimDevice() override {
    if (in_fd_ >= 0) ::close(in_fd_);
  }

  Error SetConfiguration(int) override { return {}; }
  Error ClaimInterface(int, int) override { return {}; }

  Error WriteOut(int, const Bytes& data, int timeout_ms, std::stop_token cancel) override {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(OutLimitMs(timeout_ms));
    auto fd = Connect(path_);
    if (!fd.ok()) return Error("usb: device " + IdText(vid_, pid_) + " gone: " + fd.error().text());
    const int s = *fd;
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    // Closing the connection early is how the transfer is abandoned.
    auto fail = [s](Error err) {
      ::close(s);
      return err;
    };
    size_t off = 0;
    while (off < data.size()) {
      if (Error err = WaitReady(s, POLLOUT, deadline, cancel)) return fail(err);
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
      // the process.
      ssize_t w = ::send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w <= 0) return fail(Error(std::string("usb: write failed: ") + std::strerror(errno)));
      off += static_cast<size_t>(w);
    }
    ::shutdown(s, SHUT_WR);
    // The half-close marks the end of the data; the device then answers and closes. No answer
    // means success, and text becomes the error returned.
    std::string answer;
    char buf[512];
    for (;;) {
      if (Error err = WaitReady(s, POLLIN, deadline, cancel)) return fail(err);
      ssize_t r = ::read(s, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) return fail(Error(std::string("usb: transfer failed: ") + std::strerror(errno)));
      if (r == 0) break;
      answer.append(buf, static_cast<size_t>(r));
      if (answer.size() > kSimAnswerMax) return fail(Error("usb: device answer longer than " + std::to_string(kSimAnswerMax) + " bytes"));
    }
    ::close(s);
    if (!answer.empty()) return Error(answer);
    return {};
  }

  Error OpenIn(int) override {
    // ReadIn calls this every time, so an open connection is kept and bytes waiting in it are not
    // lost.
    if (in_fd_ >= 0) return {};
    auto fd = Connect(path_);
    if (!fd.ok()) return Error("usb: device " + IdText(vid_, pid_) + " gone: " + fd.error().text());
    in_fd_ = *fd;
    return {};
  }

  Result<Bytes> ReadIn(int ep, size_t max, int timeout_ms) override {
    if (Error err = OpenIn(ep)) return err;
    Bytes buf(max);
    size_t got = 0;
    while (got < max) {
      // The limit covers only the wait for the first byte; after that, blocking reads fill the
      // buffer to max because a stream has no packet borders.
      if (timeout_ms > 0 && got == 0) {
        pollfd p{in_fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return Error("timeout");
      }
      ssize_t r = ::read(in_fd_, buf.data() + got, max - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // The text is taken before close() can change errno; -1 then lets the next call reconnect
        // and stops the destructor from closing twice.
        std::string why = r == 0 ? "end of stream" : std::strerror(errno);
        ::close(in_fd_);
        in_fd_ = -1;
        return Error("usb: device " + IdText(vid_, pid_) + " disconnected: " + why);
      }
      got += static_cast<size_t>(r);
    }
    return buf;
  }

 private:
  std::string path_;
  uint16_t vid_, pid_;
  int in_fd_ = -1;
};


}  // namespace

Result<std::unique_ptr<Device>> Open(uint16_t vid, uint16_t pid) {
  const std::string dir = CurrentPlatform().usbSimDir;
  if (dir.empty()) return OpenLibusb(vid, pid);
  std::string path = std::string(dir) + "/" + IdText(vid, pid);
  // A trial connection, closed at once, shows that something listens there; any failure, even a
  // busy device, is reported as not found.
  auto fd = Connect(path);
  if (!fd.ok()) return NotFound(vid, pid);
  ::close(*fd);
  return std::unique_ptr<Device>(new SimDevice(path, vid, pid));
}

// Opens the device fully and drops it, so one that exists but cannot be opened counts as absent.
bool Present(uint16_t vid, uint16_t pid) { return Open(vid, pid).ok(); }

}  // namespace zivarar::usb
