/*
 * Accepts connections on a background thread and hands each to a callback until told to stop.
 * Start has the socket listening and the wake pipe made before the thread exists; Stop writes to
 * that pipe to end the blocked poll, then joins. A non-negative fd_ means listening, and mu_
 * guards it with the path, the pipe ends and the thread handle.
 */
#include "unix_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zivarar::sim {

bool UnixListener::Start(const std::string& path, std::function<void(int fd)> onAccept) {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ >= 0) return true;
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "simulated device: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  path_ = path;
  fd_ = fd;
  int wake = wake_[0];
  // The thread works on its own copies of the descriptors, because Stop resets the members while
  // the loop may still be running.
  acceptor_ = std::thread([fd, wake, onAccept = std::move(onAccept)] {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p[1].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) continue;
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) onAccept(conn);
    }
  });
  return true;
}

bool UnixListener::Stop() {
  std::thread acceptor;
  int fd, w0, w1;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0) return false;
    fd = fd_;
    fd_ = -1;
    w0 = wake_[0];
    w1 = wake_[1];
    wake_[0] = wake_[1] = -1;
    // The handle is moved out so that the join happens without mu_, and Listening does not block
    // while a callback finishes.
    acceptor.swap(acceptor_);
    ::unlink(path_.c_str());
  }
  char x = 1;
  (void)!::write(w1, &x, 1);
  acceptor.join();
  ::close(fd);
  ::close(w0);
  ::close(w1);
  return true;
}

bool UnixListener::Listening() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fd_ >= 0;
}

}  // namespace zivarar::sim
