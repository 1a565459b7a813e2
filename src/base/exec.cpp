/*
 * Runs an external program and returns its output and exit status, or an error text. Both
 * RunCommand forms end in the one that takes RunLimits: it spawns the program, reads its output
 * through a pipe until that closes or a limit is met, and reaps the child through WaitChild.
 * Passing either limit leads to the stop step, which signals the child's process group. One
 * deadline covers reading and waiting together.
 */
#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace zivarar {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits for pid without blocking past deadline (none: for as long as it takes).
std::optional<int> WaitChild(pid_t pid, std::optional<SteadyClock::time_point> deadline) {
  for (;;) {
    int st = 0;
    // With a deadline the child is polled every 10 ms, and at least once even if the deadline has
    // passed. None means either that time ran out or that waitpid failed.
    pid_t r = ::waitpid(pid, &st, deadline ? WNOHANG : 0);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (deadline && SteadyClock::now() >= *deadline) return std::nullopt;
    if (deadline) std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string s;
  // Arguments are joined without quoting, so one that contains a space cannot be told from two.
  for (size_t i = 0; i < argv.size(); ++i) s += (i ? " " : "") + argv[i];
  return s;
}

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, bool capture_stdout,
                                 std::chrono::milliseconds timeout) {
  return RunCommand(argv, capture_stdout, RunLimits{0, timeout});
}

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, bool capture_stdout,
                                 const RunLimits& limits) {
  const std::chrono::milliseconds timeout = limits.timeout;
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  // A program that may be stopped early runs in a process group of its own.
  const bool bounded = timeout.count() > 0;
  const bool stoppable = bounded || limits.max_output > 0;
  const auto deadline = SteadyClock::now() + timeout;
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe out of programs spawned meanwhile by other threads, whose copy of the
  // write end would delay the end of file. The dup2 copy on the child's stdout does not carry the
  // flag.
  if (capture_stdout && ::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture_stdout) posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  // The program gets the signal handling a program expects (this process ignores
  // SIGPIPE), and, when bounded, a process group of its own to be stopped as a whole.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (stoppable) {
    // Group 0 makes the child the leader of a new group whose id is its pid, which is what lets
    // stop signal -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  // argv is const and the spawn call wants char*, so args points into this copy, which must not
  // change or go away before the call.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, copy[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to be closed before reading, or read would never see the end of the
  // output.
  if (capture_stdout) ::close(fds[1]);
  if (rc != 0) {
    if (capture_stdout) ::close(fds[0]);
    if (rc == ENOENT) return Error("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    return Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  }
  CommandOutput result;
  bool late = false;
  if (capture_stdout) {
    char buf[4096];
    for (;;) {
      if (bounded) {
        // Rounded up, so that a remaining 0.4 ms polls for 1 ms instead of counting as late.
        const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) {
          late = true;
          break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      }
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const size_t take = static_cast<size_t>(n);
      // Output that just reaches the limit counts as truncated too. With a limit of 5000, 4096
      // bytes held and 1000 more read, 904 are appended and reading ends.
      if (limits.max_output > 0 && result.out.size() + take >= limits.max_output) {
        result.out.append(buf, limits.max_output - result.out.size());
        result.truncated = true;
        break;
      }
      result.out.append(buf, take);
    }
    ::close(fds[0]);
  }
  // Ask the whole group to end, then make it.
  auto stop = [&] {
    ::kill(-pid, SIGTERM);
    std::optional<int> done = WaitChild(pid, SteadyClock::now() + milliseconds(500));
    if (!done) {
      ::kill(-pid, SIGKILL);
      done = WaitChild(pid, SteadyClock::now() + milliseconds(1000));
    }
  };
  // Reaching the output limit is a success: the program is stopped, and its exit status is not
  // looked at.
  if (result.truncated) {
    stop();
    return result;
  }
  std::optional<int> st;
  // The end of the output does not mean the program has ended, so the wait gets what is left of
  // the same deadline.
  if (!late) st = WaitChild(pid, bounded ? std::optional(deadline) : std::nullopt);
  if (!st && bounded) {
    stop();
    return Error(kTimedOut + std::to_string(timeout.count()) + " ms");
  }
  if (!st) return Error(std::string("wait: ") + std::strerror(errno));
  if (WIFSIGNALED(*st)) return Error("signal: " + std::to_string(WTERMSIG(*st)));
  result.exit_status = WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  // A non-zero status returns the error alone, and the captured output is dropped with result.
  if (result.exit_status != 0) return Error("exit status " + std::to_string(result.exit_status));
  return result;
}

}  // namespace zivarar
