/*
 * Starts a program with posix_spawnp, drains its output through a pipe, then reaps it. The read
 * loop ends at end of file, the deadline or the output cap, and only then is the exit status
 * collected; one deadline covers both phases. The flags timed_out and truncated carry the outcome
 * to the reaping and to the final choice between error and result.
 */
#include "common/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace zivarar {

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) s += (i ? " " : "") + argv[i];
  return s;
}

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, bool capture_stdout) {
  return RunCommand(argv, capture_stdout, RunLimits{});
}

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, bool capture_stdout,
                                 const RunLimits& limits) {
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  int fds[2] = {-1, -1};
  if (capture_stdout && ::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so the program keeps standard output but neither
  // original pipe end.
  if (capture_stdout) posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);

  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; args points into these strings, so copy must stay
  // unchanged until the call returns.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, copy[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this write end, the read loop would never see end of file.
  if (capture_stdout) ::close(fds[1]);
  if (rc != 0) {
    if (capture_stdout) ::close(fds[0]);
    if (rc == ENOENT) return Error("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    return Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  }
  CommandOutput result;
  using Clock = std::chrono::steady_clock;
  const bool timed = limits.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + limits.timeout;
  // Milliseconds left before the deadline (-1: no limit, 0: passed).
  auto left_ms = [&]() -> int {
    if (!timed) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Capped at one second per wait, so the callers loop and ask again: a 2500 ms limit polls for
    // about 1000, 1000 and 500 ms. Less than a whole millisecond left counts as passed.
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  };
  bool timed_out = false;
  if (capture_stdout) {
    char buf[4096];
    for (;;) {
      const int wait_ms = left_ms();
      if (wait_ms == 0) {
        timed_out = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      int pr = ::poll(&p, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t take = static_cast<size_t>(n);
      // Reaching the cap exactly also truncates. With a cap of 10 and 8 bytes held, a read of 4
      // keeps 2.
      if (limits.max_output > 0 && result.out.size() + take >= limits.max_output) {
        result.out.append(buf, limits.max_output - result.out.size());
        result.truncated = true;
        break;
      }
      result.out.append(buf, take);
    }
    ::close(fds[0]);
  }
  // The end of the program is awaited only within the time limit.
  int st = 0;
  // waitpid has no timeout of its own, so a timed run polls every 10 ms. The program may still be
  // running after it closes its output.
  if (!timed_out && !result.truncated && timed) {
    for (;;) {
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) return Error(std::string("wait: ") + std::strerror(errno));
      if (left_ms() == 0) {
        timed_out = true;
        break;
      }
      ::usleep(10 * 1000);
    }
  }
  // Skipped when the loop above has already reaped the program, because a second waitpid would
  // fail. A killed program is still waited for, so no zombie remains.
  if (timed_out || result.truncated || !timed) {
    if (timed_out || result.truncated) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) return Error(std::string("wait: ") + std::strerror(errno));
    }
  }
  if (timed_out) return Error("timed out after " + std::to_string(limits.timeout.count()) + " ms");
  // Returned before the status checks, which would otherwise report our own SIGKILL as "signal:
  // 9".
  if (result.truncated) return result;
  if (WIFSIGNALED(st)) return Error("signal: " + std::to_string(WTERMSIG(st)));
  result.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (result.exit_status != 0) return Error("exit status " + std::to_string(result.exit_status));
  return result;
}

}  // namespace zivarar
