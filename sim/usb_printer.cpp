/*
 * Plays the printer's side of a USB transfer over a socket, where one connection carries one job.
 * The accept callback starts a thread per connection; it reads until the host ends its writing
 * side, decodes the bytes, records the job and sends back an error text, or nothing for success.
 * The control methods change state under mu_ and wake the waiting threads through cv_, which also
 * serves the callers waiting for counts. Each connection remembers the plug generation it began
 * with, so an unplug followed by a quick replug still fails the old transfer.
 */
#include "usb_printer.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace zivarar::sim {

namespace {

// The output buffer cannot run short, since a code page 437 character needs at most three UTF-8
// bytes. For 'A' followed by 0x80 it holds 12 bytes, 9 stay unused and the result is 3 bytes long.
// Without a converter the input comes back unchanged.
std::string Cp437ToUtf8(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
}

std::string Hex(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

}  // namespace

std::vector<std::string> PrintedJob::Texts() const {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

std::string PrintedJob::LineStartingWith(const std::string& prefix, bool* found) const {
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start of the line. The first
    // matching line wins, and an empty prefix matches the first line there is.
    if (l.text.rfind(prefix, 0) == 0) {
      if (found) *found = true;
      return l.text;
    }
  }
  if (found) *found = false;
  return "";
}

PrintedJob DecodeEscPos(const std::vector<uint8_t>& b) {
  PrintedJob job;
  job.raw = b;
  bool bold = false;
  std::string align = "left";
  std::string pending;  // code page 437 bytes of the line being printed
  std::string stored_qr;
  bool have_qr = false;
  size_t i = 0;
  // The index moves on only after a whole command is accepted, so the reported byte is where the
  // offending command starts. The job keeps what was decoded before it.
  auto fail = [&](const std::string& why) {
    job.error = why + " at byte " + std::to_string(i);
    return job;
  };
  // Counts from the command's first byte, so n includes the ESC or GS itself.
  auto need = [&](size_t n) { return i + n <= b.size(); };
  while (i < b.size()) {
    uint8_t c = b[i];
    if (c == 0x0A) {
      // A line feed with nothing pending still adds an empty line, unlike the feed command further
      // down.
      job.lines.push_back({Cp437ToUtf8(pending), bold, align});
      pending.clear();
      ++i;
    } else if (c == 0x1B) {
      if (!need(2)) return fail("truncated ESC command");
      uint8_t cmd = b[i + 1];
      // This command has no parameter and must be handled before the three-byte check, or a job
      // that ends with it would be called truncated.
      if (cmd == 0x6D) {  // partial cut
        job.cut = true;
        i += 2;
        continue;
      }
      if (!need(3)) return fail("truncated ESC command");
      uint8_t n = b[i + 2];
      switch (cmd) {
        case 0x7B:
          if (n > 1) return fail("bad upside-down value " + Hex(n));
          job.upside_down = n == 1;
          break;
        case 0x45:
          if (n > 1) return fail("bad emphasis value " + Hex(n));
          bold = n == 1;
          break;
        case 0x61:
          if (n > 2) return fail("bad alignment value " + Hex(n));
          align = n == 0 ? "left" : n == 1 ? "center" : "right";
          break;
        case 0x74:
          job.char_code = n;
          break;
        case 0x64:
          // Prints unfinished text before feeding. After a line feed nothing is pending, so no
          // extra empty line appears.
          if (!pending.empty()) {
            job.lines.push_back({Cp437ToUtf8(pending), bold, align});
            pending.clear();
          }
          job.feed = n;
          break;
        default:
          return fail("unknown command ESC " + Hex(cmd));
      }
      i += 3;
    } else if (c == 0x1D) {
      if (!need(2)) return fail("truncated GS command");
      uint8_t cmd = b[i + 1];
      if (cmd == 0x4C || cmd == 0x57) {
        if (!need(4)) return fail("truncated GS command");
        // Low byte first: 0x40 0x02 gives 64 + 512 = 576.
        int v = b[i + 2] | (b[i + 3] << 8);
        (cmd == 0x4C ? job.left_margin : job.area_width) = v;
        i += 4;
      } else if (cmd == 0x28) {
        if (!need(5) || b[i + 2] != 0x6B) return fail("unknown GS ( function");
        // The length counts the bytes from p[0] on. Storing "ABC" has length 6: three bytes of
        // header, then three of payload, and the whole command takes 5 + 6 = 11 bytes. At least 2
        // is required because p[0] and p[1] are read before the function's own length check.
        size_t len = b[i + 3] | (b[i + 4] << 8);
        if (len < 2 || !need(5 + len)) return fail("truncated QR command");
        const uint8_t* p = &b[i + 5];
        if (p[0] != 0x31) return fail("QR command for another symbol " + Hex(p[0]));
        switch (p[1]) {
          case 0x41:
            if (len != 4 || p[2] != 0x32) return fail("bad QR model");
            break;
          case 0x43:
            if (len != 3 || p[2] < 1 || p[2] > 16) return fail("bad QR module size");
            job.qr_size = p[2];
            break;
          case 0x45:
            if (len != 3 || p[2] < 0x30 || p[2] > 0x33) return fail("bad QR error correction");
            job.qr_error_level = p[2];
            break;
          case 0x50:
            if (len < 3 || p[2] != 0x30) return fail("bad QR store");
            stored_qr.assign(reinterpret_cast<const char*>(p + 3), len - 3);
            // Kept apart from the text because a stored payload may be empty and still count as
            // stored.
            have_qr = true;
            break;
          case 0x51:
            if (len != 3 || p[2] != 0x30) return fail("bad QR print");
            if (!have_qr) return fail("QR print without stored data");
            // Storing alone prints nothing; the payload reaches the job only here. A second print
            // replaces the payload and position of the first.
            job.qr = stored_qr;
            job.qr_line = job.lines.size();
            break;
          default:
            return fail("unknown QR function " + Hex(p[1]));
        }
        i += 5 + len;
      } else {
        return fail("unknown command GS " + Hex(cmd));
      }
    } else if (c < 0x20 || c == 0x7F) {
      // Line feed, ESC and GS were taken above. Bytes from 0x80 up are code page 437 text and go
      // to the next branch.
      return fail("unexpected control byte " + Hex(c));
    } else {
      pending.push_back(static_cast<char>(c));
      ++i;
    }
  }
  if (!pending.empty()) job.lines.push_back({Cp437ToUtf8(pending), bold, align});
  return job;
}

UsbPrinter::UsbPrinter(std::string dir, uint16_t vid, uint16_t pid) : dir_(std::move(dir)) {
  char name[16];
  std::snprintf(name, sizeof name, "%04x:%04x", vid, pid);
  path_ = dir_ + "/" + name;
  // With an error code the call does not throw when the directory cannot be made.
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  Plug();
}

UsbPrinter::~UsbPrinter() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    // Shutting down the sockets wakes threads blocked in read. They close the descriptors
    // themselves, so this only ends the traffic.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Ends the accept thread before conns_ is taken, so no connection thread can be added after the
  // swap. It runs without mu_, which the accept callback needs to finish.
  Unplug();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns.swap(conns_);
  }
  // Joined without mu_, because Serve takes it again to close its connection and update the
  // counts.
  for (auto& t : conns) t.join();
}

void UsbPrinter::Plug() {
  listener_.Start(path_, [this](int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  });
}

void UsbPrinter::Unplug() {
  // Does nothing when already unplugged, so the generation moves once per actual removal.
  if (!listener_.Stop()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++plug_gen_;
  }
  cv_.notify_all();
}

void UsbPrinter::Stall(bool on) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stalled_ = on;
  }
  cv_.notify_all();
}

void UsbPrinter::Hang(bool on) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    hung_ = on;
  }
  cv_.notify_all();
}

size_t UsbPrinter::CancelledJobs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cancelled_;
}

bool UsbPrinter::WaitForCancelledJobs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The counts only grow, so this asks for a total since construction and returns at once if it is
  // already reached. The result is false on timeout.
  return cv_.wait_for(lk, timeout, [&] { return cancelled_ >= n; });
}

void UsbPrinter::FailWith(std::string text) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_text_ = std::move(text);
}

void UsbPrinter::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  delay_ = d;
}

std::vector<PrintedJob> UsbPrinter::Jobs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return jobs_;
}

size_t UsbPrinter::JobCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return jobs_.size();
}

size_t UsbPrinter::PresenceChecks() const {
  std::lock_guard<std::mutex> lk(mu_);
  return presence_;
}

bool UsbPrinter::WaitForJobs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return jobs_.size() >= n; });
}

bool UsbPrinter::WaitForPresenceChecks(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return presence_ >= n; });
}

bool UsbPrinter::WaitForAnswered(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return answered_ >= n; });
}

namespace {

// Whether the host closed its end altogether (not just its write side): the transfer
// was given up.
bool HostGone(int fd) {
  // No events are requested because poll reports a hang-up or error regardless. A host that has
  // only ended its writing side is still waiting for the answer and does not count as gone.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

}  // namespace

void UsbPrinter::Serve(int fd) {
  uint64_t gen;
  {
    std::unique_lock<std::mutex> lk(mu_);
    gen = plug_gen_;
    // Hung: take nothing until the hang ends, the printer goes, or the host gives up.
    while (hung_ && !stopping_ && plug_gen_ == gen && !HostGone(fd)) {
      // The short timeout is needed because a host hanging up does not signal cv_; only a fresh
      // poll finds it.
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
  }
  std::vector<uint8_t> data;
  uint8_t buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data.insert(data.end(), buf, buf + r);
  }
  std::unique_lock<std::mutex> lk(mu_);
  auto forget = [&] {
    // Needs mu_. The descriptor leaves the list before it is closed, so the destructor cannot shut
    // down a reused number.
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  // A connection that ends without a byte is a presence check, so it is counted and gets no
  // answer.
  if (data.empty()) {
    ++presence_;
    forget();
    cv_.notify_all();
    return;
  }
  if (HostGone(fd)) {
    ++cancelled_;
    forget();
    cv_.notify_all();
    return;
  }
  PrintedJob job = DecodeEscPos(data);
  std::string malformed = job.error;
  // Recorded before the stall and the delay, so WaitForJobs can return while the answer is still
  // held back. Malformed jobs are recorded too.
  jobs_.push_back(std::move(job));
  cv_.notify_all();
  auto gone = [&] { return stopping_ || plug_gen_ != gen; };
  // Waiting releases mu_, so Stall, Unplug and the counters stay usable meanwhile.
  cv_.wait(lk, [&] { return !stalled_ || gone(); });
  if (delay_.count() > 0) cv_.wait_for(lk, delay_, gone);
  std::string answer;
  // Removal outranks the configured failure, which outranks a decoding error. An empty answer
  // stands for success.
  if (gone()) {
    answer = "libusb: no device [code -4]";
  } else if (!fail_text_.empty()) {
    answer = fail_text_;
  } else if (!malformed.empty()) {
    answer = "malformed print job: " + malformed;
  }
  // Sending may block on a slow host, so it happens without mu_.
  lk.unlock();
  size_t off = 0;
  while (off < answer.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t w = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  lk.lock();
  forget();
  ++answered_;
  cv_.notify_all();
}

}  // namespace zivarar::sim
