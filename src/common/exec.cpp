#include "common/exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  int fds[2] = {-1, -1};
  if (capture_stdout && ::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture_stdout) posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);

  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, copy[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (capture_stdout) ::close(fds[1]);
  if (rc != 0) {
    if (capture_stdout) ::close(fds[0]);
    if (rc == ENOENT) return Error("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    return Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  }
  CommandOutput result;
  if (capture_stdout) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Error(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFSIGNALED(st)) return Error("signal: " + std::to_string(WTERMSIG(st)));
  result.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (result.exit_status != 0) return Error("exit status " + std::to_string(result.exit_status));
  return result;
}

}  // namespace zivarar
