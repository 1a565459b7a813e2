/*
 * Brings a companion systemd unit from absent to answering on its socket. Install starts a
 * background task that ends if the unit already runs; otherwise InstallRoutine downloads and
 * checks the program, writes the unit file, starts the unit and pings until the answer is idle. A
 * ping that gives up sends the task back to the download step. The download data is shared between
 * SetInstallation and the task under mu_, while the paths, timing and fatal handler are read
 * without a lock and so must be set before Install.
 */
#include "update/service2_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/task.h"
#include "update/download.h"
#include "base/control_log.h"
#include "update/ota_fe.h"

namespace zivarar::control {

namespace {

constexpr const char* kP = "Service 2 install: ";

// Follows symbolic links and is true for a directory too. A path that cannot be examined, for
// instance for lack of permission, counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void LogMd5Mismatch(const std::string& expected, const std::string& got) {
  auto& log = Log();
  log.Error("MD5 checksum missmatch!");
  log.Errorf("MD5 checksum expected: %s", expected);
  log.Errorf("MD5 checksum got: %s", got);
}

}  // namespace

// Adjacent literals are joined before the first +, so each + has a std::string on one side. Both
// createService and InstallRoutine build the unit from this text with the same two arguments.
std::string Service2UnitText(const std::string& workingDir, const std::string& execPath) {
  return "[Unit]\nDescription=Zivarar Service 2\nAfter=multi-user.target network.target sound.target\n\n"
         "[Service]\nWorkingDirectory=" + workingDir + "\nExecStart=" + execPath +
         "\nRestart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target ";
}

Service2Installer::Service2Installer(ZivararService2& channel, std::function<std::string()> gateType,
                                     Service2Paths paths, Service2InstallTiming timing, api::DownloadLimits limits)
    : channel_(channel), gateType_(std::move(gateType)), paths_(std::move(paths)), timing_(timing), limits_(limits) {}

// Assigning an empty jthread requests stop and joins, so the task is over before the members it
// reaches through this are destroyed.
Service2Installer::~Service2Installer() { installThread_ = {}; }

void Service2Installer::SetInstallation(const LatestVersion& offer) {
  std::lock_guard<std::mutex> lk(mu_);
  offer_ = offer;
}

bool Service2Installer::isServiceRun() { return IsUnitRunning(kP, paths_.serviceName, servicePath(), true); }

Error Service2Installer::createService() {
  return CreateUnitFile(kP, servicePath(), Service2UnitText(paths_.workingDir, programPath()));
}


void Service2Installer::Install() {
  // The check runs on the installation task too: a hanging systemctl never holds start-up.
  installThread_ = std::jthread([this](std::stop_token st) {
    SetThreadName("svc2-install");
    auto& log = Log();
    if (isServiceRun()) {
      log.Info(std::string(kP) + "Zivarar service 2 is already installed, skip installation process");
      return;
    }
    log.Info(std::string(kP) + "Zivarar service 2 is not installed");
    InstallRoutine(st);
  });
}

void Service2Installer::InstallRoutine(std::stop_token st) {
  auto& log = Log();
  // Used in the log line alone; the waits take timing_.retry itself. The default 10000 ms gives
  // 10, and anything under a second gives 0.
  const int retrySeconds = static_cast<int>(timing_.retry.count() / 1000);
  while (!st.stop_requested()) {
    log.Info(std::string(kP) + "starting manless service 2 installation");
    // Only a checked download is ever installed: after a mismatch the next attempt
    // replaces the installed file.
    if (!DownloadRoutine(kP, st, timing_.retry, [this] { return downloadService("normal"); },
                         [this] { return CompareFileMD5(); }, {})) {
      return;
    }
    // A unit file that cannot be written ends the task after the fatal handler is told. It is not
    // retried, unlike a failed ping.
    if (Error err = CreateUnitRoutine(kP, servicePath(), Service2UnitText(paths_.workingDir, programPath()))) {
      (void)HandFatal(onFatal_, err);
      return;
    }
    if (!RunUnitRoutine(kP, paths_.serviceName, servicePath(), true, st, timing_.retry)) return;
    // Gives the started program time to open its socket; without this pause the first pings would
    // more likely use up failed attempts.
    if (!SleepFor(st, timing_.settle)) return;
    auto answer = pingRoutine(st, timing_.retry, "ping", 0, 0);
    if (answer.ok()) {
      log.Info(std::string(kP) + "ping response " + answer->ToString());
      log.Info(std::string(kP) + "manless service 2 installation success, routine closed");
      return;
    }
    // A stop during the ping also comes back as an error, so it is sorted out here before it can
    // be logged as a fatal installation error.
    if (st.stop_requested()) return;
    log.Infof("Service 2 install: there is a fatal error in creating manless service 2 %v, restarting installation in %v seconds",
              answer.error().text(), retrySeconds);
    // The next round starts at the download again, but in "normal" mode a program whose digest
    // still matches is kept, so the file is not fetched twice.
    if (!SleepFor(st, timing_.retry)) return;
  }
}

Result<UdsResponsePayload> Service2Installer::pingRoutine(std::stop_token st, std::chrono::milliseconds retryTime,
                                                          const std::string& command, int hours, int minutes) {
  auto& log = Log();
  // Counts failures over the whole call; a busy answer in between does not reset it.
  int failures = 0;
  for (;;) {
    log.Info(std::string(kP) + "ping routine started");
    // The gate type is asked for anew on each attempt, so a change made while waiting reaches the
    // next ping. Without a gateType_ function an empty string is sent.
    auto answer = channel_.cmd(command, gateType_ ? gateType_() : std::string(), hours, minutes);
    if (!answer.ok()) {
      log.Infof("Service 2 install: ping routine failed: %v or manless service 2 is not running",
                answer.error().text());
      // Tested before the increment: failures one to four find 0 to 3 and wait, the fifth finds 4
      // and returns the error. Busy answers have no such limit and are waited out until idle or
      // stop.
      if (failures > 3) {
        log.Info(std::string(kP) + "ping routine maximum retry reached, aborting");
        return answer.error();
      }
      ++failures;
    } else if (answer->State == "idle") {
      log.Info(std::string(kP) + "ping routine manless service 2 state is idle, continue");
      log.Info(std::string(kP) + "ping routine finished");
      return answer;
    }
    log.Info(std::string(kP) + "ping routine manless service 2 state is busy, retrying in 10 second");
    if (!SleepFor(st, retryTime)) return Error("ping routine stopped");
  }
}

Error Service2Installer::downloadService(const std::string& mode) {
  auto& log = Log();
  log.Info(std::string(kP) + "download service in " + mode + " mode");
  LatestVersion offer;
  {
    // Copied so that mu_ is not held during the digest and the download, which would block
    // SetInstallation for as long as they take.
    std::lock_guard<std::mutex> lk(mu_);
    offer = offer_;
  }
  const std::string program = programPath();
  if (mode != "force" && Exists(program)) {
    auto got = FileDigest(program, DigestKind::kMD5);
    // A digest that cannot be computed is treated like a different one and leads to a download.
    if (got.ok() && *got == offer.digest) {
      log.Infof("Service 2 install: binary file %v already exists, checking file permission\n", program);
      return chmod(program);
    }
    log.Infof("Service 2 install: binary file %v differs from version %v, downloading it", program, offer.version);
  }
  // Checked after the installed file, so a matching program needs no URL.
  if (offer.fileUrl.empty()) return Error("no download URL for " + paths_.binFileName);
  const UpdateTrust trust = CurrentUpdateTrust();
  StageResult staged = StageDownload(offer.fileUrl, program, offer.digest, DigestKind::kMD5, 0755, limits_, &trust);
  // Both refusals are handled before the general error to get their own log lines and texts. They
  // return ahead of InstallAs, which leaves the installed program as it was.
  if (staged.digestMismatch) {
    LogMd5Mismatch(offer.digest, staged.gotHex);
    return Error("checksum is not match: the installed program is kept");
  }
  if (staged.signatureRefused) {
    log.Errorf("Service 2 install: update of %v refused: %v", paths_.binFileName, staged.err.text());
    return Error("signature refused: the installed program is kept");
  }
  if (staged.err) return staged.err;
  if (Error err = staged.file.InstallAs(program)) return err;
  return chmod(program);
}

Result<bool> Service2Installer::CompareFileMD5() {
  std::string expected;
  {
    std::lock_guard<std::mutex> lk(mu_);
    expected = offer_.digest;
  }
  // Reads the file at its final path, not the staged download, so it also covers a program that
  // downloadService kept.
  auto got = FileDigest(programPath(), DigestKind::kMD5);
  if (!got.ok()) return got.error();
  if (*got != expected) {
    LogMd5Mismatch(expected, *got);
    return false;
  }
  return true;
}

Error Service2Installer::chmod(const std::string& path) {
  auto& log = Log();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("stat " + path + ": " + std::strerror(errno));
  // Looks at the owner's execute bit alone: mode 0700 is left as it is, while 0644 lacks the bit
  // and becomes 0755.
  if (st.st_mode & S_IXUSR) {
    log.Info(std::string(kP) + "binary file already has executable permission: nothing to do");
    return {};
  }
  // The leading :: is needed because this member function hides the system call of the same name.
  if (::chmod(path.c_str(), 0755) != 0) return HandFatal(onFatal_, Error("Binary file chmod failed: " + std::string(std::strerror(errno))));
  log.Info(std::string(kP) + "binary file set file as executable success");
  return {};
}

}  // namespace zivarar::control
