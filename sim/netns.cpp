#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <string>
#include <vector>

#include "base/exec.h"

namespace zivarar::sim {

namespace {

Error Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv, true);
  if (!r.ok()) return Error(CommandLine(argv) + ": " + r.error().text());
  return {};
}

// Namespaces "zvl<pid>"/"zvc<pid>" of processes that no longer run.
void RemoveStale() {
  std::error_code ec;
  // With ec passed, a missing directory gives an empty loop rather than an exception.
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = e.path().filename().string();
    if (name.size() < 4 || (name.rfind("zvl", 0) != 0 && name.rfind("zvc", 0) != 0)) continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + 3));
    // Signal 0 only probes for the process. Just ESRCH proves it gone; EPERM would mean it runs
    // under another user. A suffix that is no number parses as 0 and is skipped, since kill(0,
    // ...) addresses the caller's own process group.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) (void)Ip({"netns", "del", name});
  }
}

}  // namespace

VethNamespaces::VethNamespaces() {
  if (::geteuid() != 0) {
    err_ = Error("network namespaces need root");
    return;
  }
  RemoveStale();
  const std::string id = std::to_string(::getpid());
  // Set before the first command, so the destructor also deletes what a half-finished setup
  // created; without root both names stay empty and nothing is deleted.
  lane_ = "zvl" + id;
  console_ = "zvc" + id;
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", lane_},
      {"netns", "add", console_},
      {"link", "add", "zvl" + id, "netns", lane_, "type", "veth", "peer", "name", "zvc" + id, "netns", console_},
  };
  for (const auto& s : steps) {
    if ((err_ = Ip(s))) return;
  }
  for (const auto& [ns, dev, addr] : {std::tuple{lane_, "zvl" + id, std::string(kLaneAddress)},
                                      std::tuple{console_, "zvc" + id, std::string(kConsoleAddress)}}) {
    const std::vector<std::vector<std::string>> setup = {
        {"netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"},
        {"-n", ns, "link", "set", "lo", "up"},
        {"-n", ns, "addr", "add", addr + "/24", "dev", dev},
        {"-n", ns, "link", "set", dev, "up"},
    };
    for (const auto& s : setup) {
      if ((err_ = Ip(s))) return;
    }
  }
}

VethNamespaces::~VethNamespaces() {
  Leave();
  if (!lane_.empty()) (void)Ip({"netns", "del", lane_});
  if (!console_.empty()) (void)Ip({"netns", "del", console_});
}

Error VethNamespaces::EnterLane() {
  if (err_) return err_;
  // setns moves one thread, hence thread-self rather than self. Opened only while unset, so a
  // second EnterLane keeps the original namespace as the way back.
  if (home_fd_ < 0) home_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + lane_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    Error e(std::string("setns: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return e;
  }
  ::close(fd);
  entered_ = true;
  return {};
}

void VethNamespaces::Leave() {
  if (entered_ && home_fd_ >= 0) ::setns(home_fd_, CLONE_NEWNET);
  entered_ = false;
  if (home_fd_ >= 0) ::close(home_fd_);
  home_fd_ = -1;
}

}  // namespace zivarar::sim
