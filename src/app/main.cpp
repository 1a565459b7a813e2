// Process entry of the lane controller: configuration, log folders, the banner, then
// the controller's start-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "base/memory.h"
#include "base/platform.h"
#include "base/service_notify.h"
#include "base/task.h"
#include "base/config.h"
#include "base/global.h"
#include "app/controller.h"
#include "update/signature.h"
#include "base/version.h"
#include "base/log_retention.h"
#include "base/logger.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  ssize_t r = ::write(g_stop_pipe[1], &b, 1);
  (void)r;
}

// SIGTERM (the service manager's stop) and SIGINT end the process promptly: every relay
// released first, so no barrier pulse or lamp stays energised, then one log line. The
// handler only writes the signal to a pipe; the main thread waits on it for the whole
// run (start-up runs beside it, so a stop during a long start-up is answered at once).
void CatchStopSignals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;  // the signals keep ending the process at once
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

[[noreturn]] void StopOnSignal(zivarar::logger::LoggerSync& log) {
  using namespace zivarar;
  unsigned char sig = 0;
  while (g_stop_pipe[0] < 0 || ::read(g_stop_pipe[0], &sig, 1) != 1) {
    if (g_stop_pipe[0] < 0 || errno != EINTR) ::pause();
  }
  bool released = false;
  if (control::Controller* c = control::Current()) {
    if (gpio::GpioHandler* g = c->gpioReady.load()) {
      g->ReleaseRelays();
      released = true;
    }
  }
  log.Warnf("%s received: %s; stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT",
            released ? "every relay released" : "no relay driven yet");
  (void)logger::FlushConsole(std::chrono::milliseconds(500));
  ::_exit(0);
}

}  // namespace

int main() {
  using namespace zivarar;
  // A reader gone from standard output must not end the process at the next line.
  ::signal(SIGPIPE, SIG_IGN);
  // The service manager's notify socket, read before any thread starts.
  ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
  // Where the outside edges are (the real ones on a board, fakes in the virtual lane).
  SetPlatform(Platform::FromEnvironment());
  // Memory freed after a burst (command-server load, intercom call) goes back to the
  // system instead of staying in per-thread heaps for the rest of the process's life.
  LimitMallocArenas(2);
  // The command server holds up to 1,024 connections besides the lane's own files and
  // sockets: the soft descriptor limit (1,024 by default) goes up to what the hard one
  // allows.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(4096, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::string unreadable;
  auto checked = config::CheckConfigFile("config.yaml", &unreadable);
  if (!checked) {
    std::fprintf(stderr, "zivarar: config.yaml is missing, empty or not valid YAML (%s); cannot start\n",
                 unreadable.c_str());
    return 1;
  }
  // Before any log folder exists: what is wrong with the file goes to standard error.
  for (const auto& line : checked->warnings) std::fprintf(stderr, "%s\n", line.c_str());
  for (const auto& line : checked->problems) std::fprintf(stderr, "%s\n", line.c_str());
  if (!checked->config) {
    std::string keys;
    for (const auto& k : checked->badKeys) keys += (keys.empty() ? "" : ", ") + k;
    std::fprintf(stderr, "zivarar: config.yaml is not usable (%s); cannot start\n", keys.c_str());
    return 1;
  }
  std::optional<config::Config> cfg = std::move(checked->config);
  config::GlobalGateID = cfg->Gate;
  config::GlobalLogPath = "./log_files";
  config::GlobalSTILogPath = "./log_STI";
  for (const std::string& dir : {config::GlobalLogPath, config::GlobalSTILogPath}) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "zivarar: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    }
  }
  // Under systemd standard output is the journal: lines carry their priority, not colours.
  logger::SetJournalConsole(logger::StdoutIsJournal());
  static logger::LoggerSync log("MAIN", false);
  log.SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
  CatchStopSignals();
  // The process's executor: the lane's steps and every timer, the periodic jobs' among
  // them (those jobs run on a worker only while one is due). Made after the log its jobs
  // write to, so that they would also be ended first (the process ends with _exit, past
  // every destructor).
  static Executor executor("lane");
  static PeriodicWork periodic(executor);
  ScheduleMallocTrim(periodic, std::chrono::seconds(30));
  // The log folders stay within their bounds: a pass now, then daily.
  logger::RetentionLimits retention;
  if (cfg->LogKeepDays) retention.keepDays = *cfg->LogKeepDays;
  if (cfg->LogMaxMiB) retention.maxBytes = *cfg->LogMaxMiB < 1 ? 0 : static_cast<uint64_t>(*cfg->LogMaxMiB) << 20;
  logger::ScheduleLogRetention(periodic, {config::GlobalLogPath, config::GlobalSTILogPath}, retention, log);
  log.Info("zivarar ver", control::kVersion);
  log.Info("change log: ", control::kChangeLog);
  log.Info(std::string(40, '-'));
  control::SetUpdateTrust(control::TrustOf(*cfg));
  control::ReportUpdateTrust(control::CurrentUpdateTrust());
  std::thread([&cfg, n = std::move(notifier)]() mutable {
    SetThreadName("startup");
    // A start-up that gives up, or an address that cannot be served, ends the process;
    // background tasks still run: at once, without running static destructors under them.
    if (!control::NewController(*cfg, executor, periodic, std::move(n))) logger::FlushAndExit(0);
  }).detach();
  StopOnSignal(log);
}
