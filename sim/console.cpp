/*
 * Runs a Python script as a child process and exchanges text lines with it over two pipes. Send
 * writes a line, Next cuts received bytes in buf_ into lines and returns the JSON objects among
 * them, and NextWith filters those by key. HangUp, Vanish and the destructor all finish in Kill,
 * which can run repeatedly because it sets each closed descriptor and reaped pid to -1.
 */
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace zivarar::sim {

std::string ConsolePeerScript() {
#ifdef ZIVARAR_SIM_DIR
  return std::string(ZIVARAR_SIM_DIR) + "/console_peer.py";
#else
  return "sim/console_peer.py";
#endif
}

ConsolePeer::ConsolePeer(const std::string& netns, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  argv.push_back("/usr/bin/python3");
  argv.push_back(ConsolePeerScript());
  argv.insert(argv.end(), args.begin(), args.end());
  // Close-on-exec leaves the child only its dup2 copies. If it also held the write end of its own
  // input, closing in_fd_ would never show it an end of input.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Built before the fork, so the child has nothing to allocate. The pointers reach into argv,
  // which must stay unchanged until then.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::setpgid(0, 0);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  // No child was made: Kill just closes the two pipe ends.
  if (pid_ < 0) Kill();
}

ConsolePeer::~ConsolePeer() { Kill(); }

std::optional<nlohmann::json> ConsolePeer::Next(std::chrono::milliseconds timeout, bool events) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl;
    // Lines already buffered come first, even with a timeout of 0 or after the output has ended.
    // Skipped ones are still recorded in lines_.
    while ((nl = buf_.find('\n')) != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      lines_.push_back(line);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      if (!events && j.contains("event")) continue;
      return j;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(out_fd_);
      // The next round hands out nothing more and returns at the descriptor check.
      out_fd_ = -1;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<nlohmann::json> ConsolePeer::NextWith(const std::string& key, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto j = Next(std::max(left, std::chrono::milliseconds(0)), true);
    if (!j) return std::nullopt;
    // Lines without the key are consumed here; a later Next does not see them again.
    if (j->contains(key)) return j;
  }
}

void ConsolePeer::Send(const std::string& line) {
  if (in_fd_ < 0) return;
  std::string l = line + "\n";
  (void)!::write(in_fd_, l.data(), l.size());
}

void ConsolePeer::HangUp(std::chrono::milliseconds timeout) {
  Send("hangup");
  (void)NextWith("closed", timeout);
  Kill();
}

void ConsolePeer::Vanish() {
  // The child leads its own group, so -pid_ reaches its descendants too; the second kill covers a
  // child that has not yet called setpgid.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // With no pid left, Kill skips its grace period.
    pid_ = -1;
  }
  Kill();
}

void ConsolePeer::Kill() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  if (pid_ > 0) {
    // Closing its input ends it; after a grace period the whole group is killed.
    for (int i = 0; i < 300; ++i) {
      int st = 0;
      // Polled 300 times with 10 ms pauses, about 3 seconds in all.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

}  // namespace zivarar::sim
