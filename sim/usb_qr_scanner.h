// A simulated USB QR scanner (a boot keyboard): listens on the Unix socket
// <dir>/<vid>:<pid> that the controller's USB layer connects to when
// ZIVARAR_USB_SIM=<dir>. The controller holds one connection open as its IN endpoint;
// a scanned code is written into it as 8-byte key reports, a press and a release per
// character. Unplugging removes the socket and closes the open connections (the
// controller's next read fails); Plug brings the device back.
//
//   sim::UsbQrScanner scanner(dir, 0x1eab, 0x0d10);
//   scanner.WaitForHost(2s);          // the controller has opened the scanner
//   scanner.Type("QRCASH123");        // Shift for the upper-case letters
//   scanner.Unplug(); scanner.Plug();
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unix_listener.h"

namespace zivarar::sim {

using KeyReport = std::array<uint8_t, 8>;

// The reports that type text: per character a press (left Shift 0x02 for A-Z) and a
// release; letters, digits, space, '-', '.', '/' and '\n' (Enter); other characters are
// left out. enter adds an Enter key at the end.
std::vector<KeyReport> KeyReports(const std::string& text, bool enter = false);

class UsbQrScanner {
 public:
  // Creates dir if needed and plugs the scanner in.
  UsbQrScanner(std::string dir, uint16_t vid, uint16_t pid);
  ~UsbQrScanner();
  UsbQrScanner(const UsbQrScanner&) = delete;
  UsbQrScanner& operator=(const UsbQrScanner&) = delete;

  const std::string& path() const { return path_; }
  void Plug();
  bool Plugged() const { return listener_.Listening(); }
  void Unplug();

  // Waits until a host holds a connection open (one that did not close at once, as a
  // presence check does).
  bool WaitForHost(std::chrono::milliseconds timeout);
  // Types text as key reports, keyGap between reports; false when no host holds the
  // scanner within 2 s or the reports could not be written.
  bool Type(const std::string& text, bool enter = false, std::chrono::milliseconds keyGap = {});
  // Sends key reports as they are (modifier byte 0, key code byte 2), gap between them.
  bool Send(const std::vector<KeyReport>& reports, std::chrono::milliseconds gap = {});
  // Connections accepted since the start (presence checks and IN streams).
  size_t Connections() const;

 private:
  // Connections held open for a while (not a presence check); closes and forgets the
  // ones whose peer has closed.
  std::vector<int> HostsLocked();

  struct Conn {
    int fd;
    std::chrono::steady_clock::time_point accepted;
  };

  std::string dir_;
  std::string path_;
  mutable std::mutex mu_;
  std::vector<Conn> conns_;
  size_t accepted_ = 0;
  UnixListener listener_;  // last: stopped before the rest goes
};

}  // namespace zivarar::sim
