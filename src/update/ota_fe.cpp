/*
 * Installs the display service, fetches its updates and restarts it on schedule. Installation runs
 * on one task: fetch the program unless it is there, write the unit file, start the unit and look
 * again until it is active. The scheduler job compares the clock with the schedule text and starts
 * a tick task, which downloads over the installed program and, at the restart moment, hands over
 * to a restart task that waits for loop 1 to be empty. The tasks share the version data under one
 * mutex and the download under another. The free functions in the middle take prefix, unit name
 * and manager as arguments and hold no state of their own.
 */
#include "update/ota_fe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/exec.h"
#include "base/file_io.h"
#include "base/files.h"
#include "base/task.h"
#include "update/download.h"
#include "base/control_log.h"
#include "update/service_control.h"
#include "base/trim.h"

namespace zivarar::control {

namespace {

constexpr const char* kP = "FE binary install: ";

// Takes lowercase digits only, so a digest written as "AB12..." is refused. ParseFEVersion uses
// this to tell a digest from other text on the optional fourth line.
bool IsSha256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Follows symbolic links, and each stat failure counts as absent: a dangling link or an
// unreachable folder gives false just as a missing file does.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// "YYYY-MM-DD HH:MM" read as UTC.
bool ParseScheduleUtc(const std::string& text, TimePoint& out) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M", &tm);
  // strptime also takes short fields, so "2030-1-5 3:07" would parse; the length of 16 insists on
  // the padded form. That matters because FEScheduleCheck compares the schedule as text with a
  // padded clock string.
  if (end == nullptr || *end != '\0' || text.size() != 16) return false;
  out = Clock::from_time_t(::timegm(&tm));
  return true;
}

std::string FormatUtc(TimePoint tp, const char* format) {
  std::time_t t = Clock::to_time_t(tp);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit in buf, which gives an empty string here.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

// Only the number of lines can fail the parse; the first three are trimmed and taken as they
// stand, even when blank. A fourth line that is not a digest is dropped without an error, and the
// start script is then fetched with no digest to compare.
Result<FEVersionInfo> ParseFEVersion(const std::string& text) {
  const auto lines = SplitLines(text);
  if (lines.size() < 3) return Error("version.txt does not have enough lines, expected at least 3");
  FEVersionInfo info{Trim(lines[0]), Trim(lines[1]), Trim(lines[2]), ""};
  if (lines.size() > 3 && IsSha256Hex(Trim(lines[3]))) info.startScriptChecksum = Trim(lines[3]);
  return info;
}

Result<FEVersionInfo> getFEVersion(const std::string& url) {
  auto body = FetchText(url);
  if (!body.ok()) return body.error();
  auto info = ParseFEVersion(*body);
  if (info.ok()) Log().Infof("FE Version extracted: %s, URL: %s, Checksum: %s", info->version, info->url, info->checksum);
  return info;
}

// The paths go in unquoted, and systemd splits ExecStart at spaces, so execPath must not contain
// one. With Restart=always systemd itself brings the program back 3 seconds after it ends; the
// installer only has to get the unit started once.
std::string FEUnitText(const std::string& workingDir, const std::string& execPath) {
  const std::string t = "\t\t";
  return "[Unit]\n" + t + "Description=Frontend service\n" + t + "After=multi-user.target\n" + t + "\n" + t +
         "[Service]\n" + t + "User=vorel\n" + t + "Group=vorel\n" + t + "WorkingDirectory=" + workingDir + "\n" + t +
         "ExecStart=" + execPath + "\n" + t + "Restart=always\n" + t + "RestartSec=3\n" + t + "\n" + t +
         "[Install]\n" + t + "WantedBy=multi-user.target";
}

bool IsUnitRunning(const std::string& prefix, const std::string& name, const std::string& unitPath, bool user) {
  auto& log = Log();
  log.Info(prefix + "execute command systemctl " + (user ? "--user " : "") + "is-active " + name);
  const bool running = IsServiceActive(name, user);
  log.Info(prefix + "service file " + unitPath + (running ? " is already running" : " is not running"));
  return running;
}

Error CreateUnitFile(const std::string& prefix, const std::string& path, const std::string& text) {
  auto& log = Log();
  if (Exists(path)) {
    log.Info(prefix + "service file " + path + " already exists. Skipping creation.\n");
    return {};
  }
  log.Info(prefix + "writing service file with content: " + text);
  std::error_code ec;
  // The result in ec is not looked at: if the folder could not be made, the write below reports
  // the failure.
  std::filesystem::create_directories(DirOf(path), ec);
  if (Error err = ReplaceFile(path, text, 0644)) {
    log.Info(prefix + "writing service file failed: " + err.text() + "\n");
    return err;
  }
  log.Info(prefix + "writing service file success");
  return {};
}

// The handler may end the process, so code after this call may not run. Where it does return,
// passing err back lets a caller report and return in one statement.
Error HandFatal(const FatalFn& onFatal, Error err) {
  if (onFatal) {
    onFatal(err);
  } else {
    Log().Error(err.text());
  }
  return err;
}

Error CreateUnitRoutine(const std::string& prefix, const std::string& path, const std::string& text) {
  auto& log = Log();
  log.Info(prefix + "create service routine started");
  if (Error err = CreateUnitFile(prefix, path, text)) return Error(prefix + "create service failed: " + err.text());
  log.Info(prefix + "create service routine finished");
  return {};
}

// A failed download, a failed compare and a mismatch all lead to the same wait and another full
// pass; only a match returns true. The two callbacks keep the loop free of any knowledge of which
// program or digest it handles.
bool DownloadRoutine(const std::string& prefix, std::stop_token st, std::chrono::milliseconds retry,
                     const std::function<Error()>& download, const std::function<Result<bool>()>& compare,
                     const std::function<void()>& onMismatch) {
  auto& log = Log();
  while (!st.stop_requested()) {
    log.Info(prefix + "download service routine started");
    if (Error err = download()) {
      log.Info(prefix + "download service routine failed: " + err.text());
    } else {
      log.Info(prefix + "download service routine success");
      log.Info(prefix + "download service routine checking MD5 checksum");
      auto match = compare();
      if (!match.ok()) {
        log.Info(prefix + "download service routine checking MD5 checksum failed: " + match.error().text());
      } else {
        log.Info(prefix + "download service routine checking MD5 checksum success");
        if (*match) {
          log.Info(prefix + "download service routine MD5 match");
          log.Info(prefix + "download service routine finished");
          return true;
        }
        log.Info(prefix + "download service routine MD5 missmatch");
        // The callback has to remove the bad file when download skips existing ones, as
        // downloadFEService does in "normal" mode. Otherwise each later pass would keep the same
        // file and mismatch again.
        if (onMismatch) onMismatch();
      }
    }
    log.Info(prefix + "download service routine sleeping for 10 seconds before retrying");
    if (!SleepFor(st, retry)) return false;
  }
  return false;
}

Error RestartUnit(const std::string& prefix, const std::string& name, bool user) {
  // The order matters: daemon-reload makes systemd read a unit file that was just written, before
  // enable and restart refer to it. A failed enable of a system unit is passed over below; any
  // other failed step ends the sequence.
  const std::vector<std::vector<std::string>> steps = {{"daemon-reload"}, {"enable", name}, {"restart", name}};
  for (const auto& args : steps) {
    // The package enables the system unit it ships; the service user may restart it but
    // not change which units start at boot (that right would reach every unit file).
    if (!user && args[0] == "enable" && IsServiceEnabled(name, false)) {
      Log().Info(prefix + "service " + name + " is already enabled");
      continue;
    }
    Log().Info(prefix + "execute command systemctl " + (user ? "--user " : "") + CommandLine(args));
    if (Error err = SystemCtl(args, user)) {
      // Not enabled (a site disabled it): the restart still runs it now, only a boot
      // would not start it before the lane does.
      if (!user && args[0] == "enable") {
        Log().Warn(prefix + name + " is not enabled and the lane may not enable it (" + err.text() +
                   "); it is restarted, but enable it as root for boots: systemctl enable " + name);
        continue;
      }
      return err;
    }
  }
  return {};
}

// A unit that is already active is left alone, not restarted. A successful restart ends the loop
// without asking whether the unit stayed up; InstallRoutine checks that after its settle time.
bool RunUnitRoutine(const std::string& prefix, const std::string& name, const std::string& unitPath, bool user,
                    std::stop_token st, std::chrono::milliseconds retry) {
  auto& log = Log();
  while (!st.stop_requested()) {
    log.Info(prefix + "run service routine started");
    if (IsUnitRunning(prefix, name, unitPath, user)) {
      log.Info(prefix + "run service skipped, service is running");
      break;
    }
    Error err = RestartUnit(prefix, name, user);
    if (!err) break;
    log.Info(prefix + "run service failed: " + err.text());
    log.Info(prefix + "run service routine sleeping for 10 seconds before retrying");
    if (!SleepFor(st, retry)) return false;
  }
  log.Info(prefix + "run service routine finished");
  // A stop that arrives during the last step gives false even if the unit was started, so the
  // caller does not go on.
  return !st.stop_requested();
}

// Works only from its arguments, so the job and the tick can both call it with the same now. An
// empty or malformed schedule returns with valid false and nothing due. The two "done" texts are
// compared whole: changing the schedule by a single minute makes both steps open again.
FEScheduleDue FEScheduleCheck(const std::string& schedule, int64_t downloadMinutes, TimePoint now,
                              const std::string& downloadedFor, const std::string& restartedFor) {
  FEScheduleDue due;
  TimePoint at;
  if (schedule.empty() || !ParseScheduleUtc(schedule, at)) return due;
  due.valid = true;
  const TimePoint downloadAt = at - std::chrono::minutes(downloadMinutes);
  const std::string nowText = FormatLocal(now, "%Y-%m-%d %H:%M");
  // Whichever comes first counts: the UTC moment or the local clock showing the same text. With
  // schedule 02:00 and 30 minutes the download moment is 01:30. On a board at UTC+7 the local
  // clock shows 01:30 seven hours before 01:30 UTC, so the text match starts the download; at
  // UTC-5 the UTC moment comes first. The text matches for one minute only, while the "passed"
  // test stays true until the step is marked done.
  due.download = schedule != downloadedFor && (now > downloadAt || nowText == FormatUtc(downloadAt, "%Y-%m-%d %H:%M"));
  due.restart = schedule != restartedFor && (now > at || nowText == schedule);
  return due;
}

FEService::FEService(Deps deps, FEServicePaths paths, FETiming timing, api::DownloadLimits limits)
    : deps_(std::move(deps)), paths_(std::move(paths)), timing_(timing), limits_(limits) {
  if (paths_.startScriptUrl.empty()) paths_.startScriptUrl = api::UpdateBaseUrl() + "/vorel-frontend/2.0.0/start.sh";
}

// Assigning an empty jthread asks the old one to stop and joins it. The tick task must end before
// the restart list is taken, since a tick is what adds to that list. The threads are swapped out
// under the lock and joined when the local vector goes, with the lock released, while the members
// they use still exist.
FEService::~FEService() {
  installThread_ = {};
  tickTask_ = {};
  std::vector<std::jthread> restarts;
  {
    std::lock_guard<std::mutex> lk(threadsMu_);
    restarts.swap(restartThreads_);
  }
}

// Each download attempt copies this data afresh, so a call made while the installer is retrying
// for want of a URL takes effect at its next attempt.
void FEService::SetInstallation(const FEVersionInfo& info) {
  std::lock_guard<std::mutex> lk(mu_);
  info_ = info;
}

bool FEService::isFEServiceRun() { return IsUnitRunning(kP, paths_.serviceName, servicePath(), false); }

void FEService::Install() {
  // The check runs on the installation task too: a hanging systemctl never holds start-up.
  installThread_ = std::jthread([this](std::stop_token st) {
    SetThreadName("fe-install");
    auto& log = Log();
    if (isFEServiceRun()) {
      log.Info(std::string(kP) + "Zivarar FE service is already installed, skip installation process");
      return;
    }
    log.Info(std::string(kP) + "Zivarar FE service is not installed");
    InstallRoutine(st);
  });
}

// Each pass skips what is already in place. After a first pass that left the program and the unit
// file but no active service, the next one only tries to start the unit again.
void FEService::InstallRoutine(std::stop_token st) {
  auto& log = Log();
  while (!st.stop_requested()) {
    log.Info(std::string(kP) + "starting manless FE service installation");
    // A program found here is taken without comparing its digest; replacing it with a newer one is
    // left to the scheduler's "force" download.
    if (Exists(programPath())) {
      log.Info(std::string(kP) + "binary already exists. Skipping download to prevent boot update.");
    } else {
      log.Info(std::string(kP) + "binary not found locally, running download service");
      if (!DownloadRoutine(kP, st, timing_.retry, [this] { return downloadFEService("normal"); },
                           [this] { return CompareFileSHA256Sum(); }, [this] { DeleteCorrupt(); })) {
        return;
      }
    }
    // The unit starts start.sh, not the program itself. A unit file that cannot be written ends
    // the installation instead of being retried.
    if (Error err = CreateUnitRoutine(kP, servicePath(), FEUnitText(paths_.binFilePath, paths_.binFilePath + "start.sh"))) {
      (void)HandFatal(onFatal_, err);
      return;
    }
    if (!RunUnitRoutine(kP, paths_.serviceName, servicePath(), false, st, timing_.retry)) return;
    // The restart command can succeed although the program exits at once. With the default 2
    // seconds the check falls inside the unit's 3 second restart pause, when systemd does not
    // report such a unit as active.
    if (!SleepFor(st, timing_.settle)) return;
    if (isFEServiceRun()) {
      log.Info(std::string(kP) + "FE service is running successfully");
      log.Info(std::string(kP) + "manless FE service installation success, routine closed");
      return;
    }
    log.Infof("FE binary install: there is a fatal error in creating manless FE service, restarting installation in %v seconds",
              timing_.retry.count() / 1000);
    if (!SleepFor(st, timing_.retry)) return;
  }
}

void FEService::DeleteCorrupt() {
  auto& log = Log();
  const std::string path = programPath();
  if (!Exists(path)) {
    log.Info(std::string(kP) + "download service 'is downloaded' check failed");
    return;
  }
  log.Info(std::string(kP) + "download service 'is downloaded' check success");
  log.Info(std::string(kP) + "download service file downloaded but corrupted");
  if (::unlink(path.c_str()) != 0) {
    log.Info(std::string(kP) + "download service delete file failed: " + std::strerror(errno));
  } else {
    log.Info(std::string(kP) + "download service delete file success " + path);
  }
}

Error FEService::createFEService() {
  // Must give the same unit text as InstallRoutine: whichever runs first writes the file, and the
  // other then keeps it.
  return CreateUnitFile(kP, servicePath(), FEUnitText(paths_.binFilePath, paths_.binFilePath + "start.sh"));
}

Error FEService::runFEService() { return RestartUnit(kP, paths_.serviceName, false); }

Error FEService::chmod(const std::string& path) {
  auto& log = Log();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("stat " + path + ": " + std::strerror(errno));
  // Only the owner's execute bit is tested. A file with mode 0700 therefore stays as it is, while
  // one with 0644 is set to exactly 0755.
  if (st.st_mode & S_IXUSR) {
    log.Info(std::string(kP) + "binary file already has executable permission: nothing to do");
    return {};
  }
  // The service user owns the program it installed: no elevated right is needed.
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
  if (ec) return HandFatal(onFatal_, Error("Binary file chmod failed: " + ec.message()));
  log.Info(std::string(kP) + "binary file set file as executable success");
  return {};
}

// Stages the new file first and installs it only after the digest and signature results have been
// looked at, so an early return leaves the old program in place. The first reason found is
// returned as an error, and the callers retry.
Error FEService::downloadFEService(const std::string& mode) {
  auto& log = Log();
  // Held for the whole transfer. The existence test comes after it, so an installer that waited
  // here for the scheduler's download finds the finished program and does not fetch it again.
  std::lock_guard<std::mutex> one(downloadMu_);
  log.Info(std::string(kP) + "download service in " + mode + " mode");
  const std::string program = programPath();
  if (mode != "force" && Exists(program)) {
    log.Infof("FE binary install: binary file %v already exists, checking file permission\n", program);
    (void)chmod(program);
    return {};
  }
  FEVersionInfo info;
  {
    // Copies the data so that mu_ is not held during the network transfer, which would block
    // SetInstallation and the other readers.
    std::lock_guard<std::mutex> lk(mu_);
    info = info_;
  }
  if (info.url.empty()) return Error("no download URL for " + paths_.binFileName);
  // A fresh board has no program folder yet; a failure shows in the download's own error.
  std::error_code ec;
  std::filesystem::create_directories(paths_.binFilePath, ec);
  const UpdateTrust trust = CurrentUpdateTrust();
  StageResult staged = StageDownload(info.url, program, info.checksum, DigestKind::kSHA256, 0755, limits_, &trust);
  if (staged.digestMismatch) {
    log.Error("SHA256 checksum missmatch!");
    log.Errorf("SHA256 checksum expected: %s", info.checksum);
    log.Errorf("SHA256 checksum got: %s", staged.gotHex);
    return Error("checksum is not match: the installed program is kept");
  }
  if (staged.signatureRefused) {
    log.Errorf("%supdate of %s refused: %v", kP, paths_.binFileName, staged.err.text());
    return Error("signature refused: the installed program is kept");
  }
  if (staged.err) return staged.err;
  if (Error err = staged.file.InstallAs(program)) return err;
  // Runs only after the new program is installed. Its failure is logged and does not undo or fail
  // the program download.
  DownloadStartScript();
  return {};
}

void FEService::DownloadStartScript() {
  auto& log = Log();
  std::string digest;
  {
    std::lock_guard<std::mutex> lk(mu_);
    digest = info_.startScriptChecksum;
  }
  log.Infof("FE binary install: downloading start.sh from %s", paths_.startScriptUrl);
  const UpdateTrust trust = CurrentUpdateTrust();
  StageResult staged = StageDownload(paths_.startScriptUrl, paths_.binFilePath + "start.sh", digest,
                                     digest.empty() ? DigestKind::kNone : DigestKind::kSHA256, 0755, limits_, &trust);
  Error err = staged.err;
  if (!err) err = staged.file.InstallAs(paths_.binFilePath + "start.sh");
  if (err) {
    log.Infof("FE binary install: error downloading start.sh: %v", err.text());
    return;
  }
  log.Info(std::string(kP) + "successfully downloaded and applied permissions to start.sh");
}

// Hashes the file on disk, not the staged download. An error means the digest could not be taken,
// and the callers just retry; false means a real difference, and they delete the file.
Result<bool> FEService::CompareFileSHA256Sum() {
  std::string expected;
  {
    std::lock_guard<std::mutex> lk(mu_);
    expected = info_.checksum;
  }
  auto got = FileDigest(programPath(), DigestKind::kSHA256);
  if (!got.ok()) return got.error();
  if (*got != expected) {
    Log().Error("SHA256 checksum missmatch!");
    Log().Errorf("SHA256 checksum expected: %s", expected);
    Log().Errorf("SHA256 checksum got: %s", *got);
    return false;
  }
  return true;
}

void FEService::StartFEScheduler(PeriodicWork& work) {
  work.Every("fe-schedule", timing_.retry, [this](std::stop_token) {
    // The acquire pairs with the release store at the end of the tick task, so its writes to
    // downloadedFor_ and restartedFor_ are visible before they are read below without a lock.
    if (ticking_.load(std::memory_order_acquire)) return;  // the last tick still runs
    const api::Gate gate = deps_.gate();
    const TimePoint now = Clock::now();
    const FEScheduleDue due = FEScheduleCheck(gate.OTAFESchedule, gate.OTAFEDownload, now, downloadedFor_, restartedFor_);
    if (!due.valid || (!due.download && !due.restart)) return;
    // Set before the thread exists, so the next run of the job cannot slip past the check above.
    ticking_.store(true, std::memory_order_relaxed);
    // now is handed over, not read again: a step found due by its minute text stays due even if
    // the thread starts after that minute has turned.
    tickTask_ = std::jthread([this, now](std::stop_token st) {  // joins the last one, which has ended
      SetThreadName("fe-schedule");
      Tick(now, st);
      ticking_.store(false, std::memory_order_release);
    });
  });
}

void FEService::Tick(TimePoint now, std::stop_token st) {
  auto& log = Log();
  const api::Gate gate = deps_.gate();
  const std::string schedule = gate.OTAFESchedule;
  // Judged once, before the download. If schedule 02:00 arrives while a download begun at 01:30 is
  // still retrying, this tick does not restart; the next one does, as the moment has then passed.
  FEScheduleDue due = FEScheduleCheck(schedule, gate.OTAFEDownload, now, downloadedFor_, restartedFor_);
  if (!due.valid) return;
  if (due.download) {
    log.Info("FE Scheduler: Time to download FE update");
    for (;;) {
      if (Error err = downloadFEService("force")) {
        log.Infof("FE Scheduler: download failed: %v, retrying in 10s", err.text());
      } else {
        log.Info("FE Scheduler: download success, checking checksum");
        auto match = CompareFileSHA256Sum();
        if (!match.ok()) {
          log.Infof("FE Scheduler: checking checksum failed: %v", match.error().text());
        } else if (*match) {
          break;
        } else {
          log.Info("FE Scheduler: checksum mismatch, deleting file and retrying");
          DeleteCorrupt();
        }
      }
      // A stop leaves here before downloadedFor_ is set, and a restart due in the same tick is not
      // begun: it has to wait for a matching download.
      if (!SleepFor(st, timing_.retry)) return;
    }
    log.Info("FE Scheduler: checksum match, download finalized");
    downloadedFor_ = schedule;
  }
  if (due.restart) {
    log.Info("FE Scheduler: Time to restart FE service");
    // Marked when the restart is queued, not when it is done, or each later tick would queue
    // another while the first waits for loop 1. A restart that then fails is not repeated for this
    // schedule.
    restartedFor_ = schedule;
    std::lock_guard<std::mutex> lk(threadsMu_);
    ++restarts_;
    // A thread of its own lets the tick end while a vehicle still stands on the loop. Finished
    // threads stay in the list until the destructor joins them.
    restartThreads_.emplace_back([this](std::stop_token rst) {
      RestartRoutine(rst);
      --restarts_;
    });
  }
}

void FEService::RestartRoutine(std::stop_token st) {
  auto& log = Log();
  log.Info("FE Scheduler: Waiting for loop 1 to be empty");
  // The loop must be empty both before and after the delay; a vehicle that arrives in between
  // sends the routine back to polling.
  for (;;) {
    while (deps_.loop1Occupied()) {
      if (!SleepFor(st, timing_.loopPoll)) return;
    }
    int64_t delay = deps_.gate().RestartFeDelay;
    // Zero or a negative setting becomes 3, which with the default unit of 1000 ms is a wait of 3
    // seconds. The setting is read again in each round.
    if (delay <= 0) delay = 3;
    if (!SleepFor(st, timing_.delayUnit * delay)) return;
    if (!deps_.loop1Occupied()) break;
  }
  log.Info("FE Scheduler: Loop 1 is empty, restarting service");
  if (Error err = runFEService()) {
    log.Infof("FE Scheduler: restart failed: %v", err.text());
    return;
  }
  log.Info("FE Scheduler: restart success");
  std::string version;
  {
    std::lock_guard<std::mutex> lk(mu_);
    version = info_.version;
  }
  // With no version data set there is nothing to record, and the record keeps its former values.
  if (!version.empty()) {
    Error err = UpdateVersionZivarar(
        [&version](VersionRecord& r) {
          r.feCurrent = version;
          r.feOta = version;
        },
        paths_.versionRecord);
    if (err) {
      log.Infof("FE Scheduler: failed to update version_zivarar.txt: %v", err.text());
    } else {
      log.Info("FE Scheduler: successfully updated version_zivarar.txt with new version");
    }
  }
  log.Info("wait for 5 seconds");
  if (!SleepFor(st, timing_.afterRestart)) return;
  // A vehicle may have arrived during the wait; the display then keeps what it shows instead of
  // being sent to standby.
  if (deps_.loop1Occupied()) {
    log.Info("FE Scheduler: Loop 1 is not empty");
    return;
  }
  log.Info("set UI to standby");
  // standby may be left unset. loop1Occupied and gate are called without such a test, so they have
  // to be provided.
  if (deps_.standby) (void)deps_.standby();
}

}  // namespace zivarar::control
