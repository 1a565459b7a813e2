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
  std::lock_guard<std::mutex> lk(mu_);
  if (listen_fd_ >= 0) return;
  ::unlink(path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "usb qr scanner: cannot listen on %s: %s\n", path_.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  int wake = wake_[0];
  acceptor_ = std::thread([this, fd, wake] { AcceptLoop(fd, wake); });
}

void UsbQrScanner::Unplug() {
  std::thread acceptor;
  int fd, w0, w1;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (listen_fd_ < 0) return;
    fd = listen_fd_;
    listen_fd_ = -1;
    w0 = wake_[0];
    w1 = wake_[1];
    wake_[0] = wake_[1] = -1;
    acceptor.swap(acceptor_);
    ::unlink(path_.c_str());
  }
  char x = 1;
  (void)!::write(w1, &x, 1);
  acceptor.join();
  ::close(fd);
  ::close(w0);
  ::close(w1);
  std::lock_guard<std::mutex> lk(mu_);
  for (const Conn& c : conns_) {
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
  }
  conns_.clear();
}

void UsbQrScanner::AcceptLoop(int listen_fd, int wake) {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    conns_.push_back({fd, std::chrono::steady_clock::now()});
    ++accepted_;
  }
}

std::vector<int> UsbQrScanner::HostsLocked() {
  std::vector<int> hosts;
  auto now = std::chrono::steady_clock::now();
  for (auto it = conns_.begin(); it != conns_.end();) {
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
    std::vector<int> hosts = HostsLocked();
    if (hosts.empty()) return false;
    bool ok = false;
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
