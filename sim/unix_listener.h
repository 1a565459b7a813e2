// A listening Unix stream socket with its accept thread: the "plugged in" state of a
// simulated USB device.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zivarar::sim {

class UnixListener {
 public:
  UnixListener() = default;
  ~UnixListener() { Stop(); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Listens on path (a socket file left there is replaced) and hands each accepted
  // connection to onAccept on the accept thread. False, with a message on standard
  // error, when the socket cannot be made; true when it already listens.
  bool Start(const std::string& path, std::function<void(int fd)> onAccept);
  // Stops accepting, removes the socket file and waits for the accept thread. False when
  // it was not listening.
  bool Stop();
  bool Listening() const;

 private:
  mutable std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
};

}  // namespace zivarar::sim
