// A simulated USB ESC/POS printer: listens on the Unix socket <dir>/<vid>:<pid> that the
// controller's USB layer connects to when ZIVARAR_USB_SIM=<dir>, takes each print job,
// checks that it is well-formed ESC/POS and decodes it into printed lines and the QR
// payload. It can be unplugged, stalled (the job is taken but not answered), hung (a
// connection is accepted but nothing is read from it) or made to fail (every job is
// answered with an error text). A job whose host hung up before the printer took it (a
// cancelled transfer) is dropped, not printed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unix_listener.h"

namespace zivarar::sim {

struct PrintedLine {
  std::string text;           // UTF-8 (decoded from code page 437)
  bool bold = false;          // emphasis when the line ended
  std::string align = "left"; // "left", "center" or "right" when the line ended
};

struct PrintedJob {
  std::vector<uint8_t> raw;
  std::vector<PrintedLine> lines;  // text ended by a line feed, in order
  std::string qr;                  // payload of the printed QR symbol ("" when none)
  size_t qr_line = 0;              // number of lines printed before the symbol
  int qr_size = 0;                 // module size
  int qr_error_level = 0;          // 0x30..0x33
  bool upside_down = false;
  int left_margin = 0, area_width = 0;  // in 1/180 inch
  int char_code = -1;
  int feed = -1;                   // lines fed by the last print command
  bool cut = false;
  std::string error;               // why the job is not well-formed; empty when it is

  std::vector<std::string> Texts() const;
  // The line that starts with prefix, or "" (with found false).
  std::string LineStartingWith(const std::string& prefix, bool* found = nullptr) const;
};

// Decodes the commands this system's printer understands. Unknown commands, truncated
// commands, other control bytes and a QR print without stored data make the job
// malformed (error set).
PrintedJob DecodeEscPos(const std::vector<uint8_t>& bytes);

class UsbPrinter {
 public:
  // Creates dir if needed and plugs the printer in.
  UsbPrinter(std::string dir, uint16_t vid, uint16_t pid);
  ~UsbPrinter();
  UsbPrinter(const UsbPrinter&) = delete;
  UsbPrinter& operator=(const UsbPrinter&) = delete;

  const std::string& path() const { return path_; }
  void Plug();
  bool Plugged() const { return listener_.Listening(); }
  // Removes the device; a job being held by a stall is answered with an error.
  void Unplug();
  // While stalled, a received job is not answered (the transfer does not end).
  void Stall(bool on);
  // While hung, nothing is read from a connection until the hang ends or the host hangs
  // up (the printer still counts as plugged in: connections are accepted).
  void Hang(bool on);
  // Jobs dropped because the host had cancelled the transfer.
  size_t CancelledJobs() const;
  bool WaitForCancelledJobs(size_t n, std::chrono::milliseconds timeout) const;
  // Every following job is answered with this error text ("" : answer success again).
  void FailWith(std::string text);
  // Wait before answering each job.
  void SetDelay(std::chrono::milliseconds d);

  std::vector<PrintedJob> Jobs() const;
  size_t JobCount() const;
  // Connections closed without a byte written (presence checks).
  size_t PresenceChecks() const;
  bool WaitForPresenceChecks(size_t n, std::chrono::milliseconds timeout) const;
  // Jobs received (the answer may still be pending).
  bool WaitForJobs(size_t n, std::chrono::milliseconds timeout) const;
  // Jobs received and answered.
  bool WaitForAnswered(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Serve(int fd);

  std::string dir_;
  std::string path_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<int> open_fds_;
  bool stalled_ = false;
  bool hung_ = false;
  bool stopping_ = false;
  uint64_t plug_gen_ = 0;
  std::string fail_text_;
  std::chrono::milliseconds delay_{0};
  std::vector<PrintedJob> jobs_;
  size_t answered_ = 0;
  size_t presence_ = 0;
  size_t cancelled_ = 0;
  UnixListener listener_;  // last: stopped before the rest goes
};

}  // namespace zivarar::sim
