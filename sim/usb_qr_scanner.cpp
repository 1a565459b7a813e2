/*
 * Turns text into keyboard reports and writes them to the hosts that hold a connection open. The
 * accept thread only records descriptors with their arrival time; HostsLocked later drops the
 * closed ones and picks those old enough to be a host. mu_ guards that list, and Send keeps it
 * while writing so that Unplug cannot close a descriptor in use.
 */
#include "usb_qr_scanner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace zivarar::sim {

namespace {

using namespace std::chrono_literals;

// A connection open this long is the host's IN stream, not a presence check.
constexpr auto kHostAge = 50ms;

constexpr uint8_t kLeftShift = 0x02;

// Letters and digits follow in sequence from their first code: 'C' gives 4 + 2 = 6 with shift, '7'
// gives 30 + 6 = 36. '0' comes after '9', so it needs its own case. Zero means no key.
uint8_t KeyCode(char c, bool& shift) {
  shift = false;
  if (c >= 'A' && c <= 'Z') {
    shift = true;
    return static_cast<uint8_t>(4 + (c - 'A'));
  }
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(4 + (c - 'a'));
  if (c >= '1' && c <= '9') return static_cast<uint8_t>(30 + (c - '1'));
  switch (c) {
    case '0': return 39;
    case '\n': return 40;
    case ' ': return 44;
    case '-': return 45;
    case '.': return 55;
    case '/': return 56;
  }
  return 0;
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::vector<KeyReport> KeyReports(const std::string& text, bool enter) {
  std::vector<KeyReport> out;
  std::string all = enter ? text + "\n" : text;
  for (char c : all) {
    bool shift = false;
    uint8_t code = KeyCode(c, shift);
    if (code == 0) continue;
    out.push_back({static_cast<uint8_t>(shift ? kLeftShift : 0), 0, code, 0, 0, 0, 0, 0});
    // The release in between lets a doubled letter read as two presses. "A1" with enter makes six
    // reports.
    out.push_back({0, 0, 0, 0, 0, 0, 0, 0});
  }
  return out;
}

UsbQrScanner::UsbQrScanner(std::string dir, uint16_t vid, uint16_t pid) : dir_(std::move(dir)) {
  char name[16];
  std::snprintf(name, sizeof name, "%04x:%04x", vid, pid);
  path_ = dir_ + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  Plug();
}

UsbQrScanner::~UsbQrScanner() { Unplug(); }

void UsbQrScanner::Plug() {
  listener_.Start(path_, [this](int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    conns_.push_back({fd, std::chrono::steady_clock::now()});
    ++accepted_;
  });
}

void UsbQrScanner::Unplug() {
  // Stopping first ends the accept thread, so no connection can join the list after it is cleared.
  // mu_ is taken only afterwards because the accept callback needs it.
  listener_.Stop();
  std::lock_guard<std::mutex> lk(mu_);
  for (const Conn& c : conns_) {
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
  }
  conns_.clear();
}

std::vector<int> UsbQrScanner::HostsLocked() {
  std::vector<int> hosts;
  auto now = std::chrono::steady_clock::now();
  for (auto it = conns_.begin(); it != conns_.end();) {
    // POLLRDHUP has to be requested, unlike the other two flags. It also treats a peer that ended
    // only its writing side as gone.
    pollfd p{it->fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      ::close(it->fd);
      it = conns_.erase(it);
      continue;
    }
    if (now - it->accepted >= kHostAge) hosts.push_back(it->fd);
    ++it;
  }
  return hosts;
}

bool UsbQrScanner::WaitForHost(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Polled in steps, since a connection becomes a host merely by ageing and nothing signals
      // that. The check precedes the deadline test, so a zero timeout still looks once.
      if (!HostsLocked().empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool UsbQrScanner::Send(const std::vector<KeyReport>& reports, std::chrono::milliseconds gap) {
  if (!WaitForHost(2s)) return false;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
    std::lock_guard<std::mutex> lk(mu_);
    // Looked up again for each report, so an unplug or a departed host midway ends the typing with
    // false.
    std::vector<int> hosts = HostsLocked();
    if (hosts.empty()) return false;
    bool ok = false;
    // Each host gets the report even if an earlier write failed; one success is enough to go on.
    for (int fd : hosts) ok |= SendAll(fd, reports[i].data(), reports[i].size());
    if (!ok) return false;
  }
  return true;
}

bool UsbQrScanner::Type(const std::string& text, bool enter, std::chrono::milliseconds keyGap) {
  return Send(KeyReports(text, enter), keyGap);
}

size_t UsbQrScanner::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return accepted_;
}

}  // namespace zivarar::sim
