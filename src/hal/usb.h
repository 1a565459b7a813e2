// The small USB interface the printer and the QR scanner need: open a device by vendor
// and product id (a kernel driver bound to it is detached automatically), select a
// configuration, claim an interface with its alternate setting, write one OUT transfer,
// read IN reports.
//
// libusb does the work on a real board. When the platform names a folder of simulated
// devices (usbSimDir, from ZIVARAR_USB_SIM), devices are simulated instead: each device is a Unix stream socket
// <folder>/<vid>:<pid> (four lowercase hex digits each, e.g. 0fe6:811e).
//   - present: the socket accepts a connection; absent: connect fails (device not
//     found); a presence check connects and closes without writing;
//   - OUT transfer: connect, write the whole transfer, shut down the write side, read to
//     end of stream: nothing back is success, any bytes back are the error text; a
//     transfer that times out or is cancelled closes the connection before the device
//     has answered (the device drops such a job);
//   - IN reads: one connection per opened device (made by OpenIn or the first read),
//     reports are read from the stream; end of stream or an error is a failed read
//     (device unplugged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace zivarar::usb {

// Time limit of an OUT transfer when the caller gives none.
inline constexpr int kOutTimeoutMs = 5000;
// The longest answer a simulated device may send back to an OUT transfer.
inline constexpr size_t kSimAnswerMax = 4096;

using Bytes = std::vector<uint8_t>;

// "0fe6:811e"
std::string IdText(uint16_t vid, uint16_t pid);

// An opened device. Releases, in this order, the claimed interface, the configuration,
// the device and its USB context when destroyed. Not shared between threads.
class Device {
 public:
  virtual ~Device() = default;
  // Selects configuration cfg (left alone when it is already the active one).
  virtual Error SetConfiguration(int cfg) = 0;
  // Claims interface intf of the active configuration and selects alternate setting alt.
  virtual Error ClaimInterface(int intf, int alt) = 0;
  // Writes all of data in one transfer to OUT endpoint number ep (1..15) of the claimed
  // interface. The transfer is given timeout_ms (0: kOutTimeoutMs) and is cancelled
  // when cancel is asked to stop; either way it has ended when this returns, with the
  // error "usb: transfer timed out" or "usb: transfer cancelled".
  virtual Error WriteOut(int ep, const Bytes& data, int timeout_ms = kOutTimeoutMs,
                         std::stop_token cancel = {}) = 0;
  // Opens IN endpoint number ep of the claimed interface for reading: an error when the
  // interface has no such endpoint (simulated devices connect their report stream here).
  virtual Error OpenIn(int ep) = 0;
  // Reads one report of up to max bytes from IN endpoint number ep (the direction bit
  // may be given or not). timeout_ms 0 waits without limit. A read that times out
  // returns the error "timeout".
  virtual Result<Bytes> ReadIn(int ep, size_t max, int timeout_ms) = 0;
};

// Opens the first device with this vendor and product id. No such device: the error
// "device 0fe6:811e not found"; an open that fails returns the open error.
Result<std::unique_ptr<Device>> Open(uint16_t vid, uint16_t pid);

// True when a device with this vendor and product id can be opened; nothing is sent.
bool Present(uint16_t vid, uint16_t pid);

}  // namespace zivarar::usb
