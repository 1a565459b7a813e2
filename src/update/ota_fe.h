// The display application ("FE") as the system service "frontend.service": installed
// when it is not running, and updated at a scheduled minute. The new program is fetched
// some minutes before the schedule (checked against its SHA-256 before it replaces the
// installed one); at the scheduled minute, once no vehicle stands on loop 1, the service
// is restarted and the version record updated.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "base/parameters.h"
#include "base/error.h"
#include "base/periodic.h"
#include "base/timefmt.h"
#include "update/ota.h"

namespace zivarar::control {

// What the FE version file offers: version, program URL, SHA-256 (lines 1 to 3, trimmed)
// and, when a fourth line carries one, the SHA-256 of the start script.
struct FEVersionInfo {
  std::string version, url, checksum, startScriptChecksum;
};
Result<FEVersionInfo> ParseFEVersion(const std::string& text);
Result<FEVersionInfo> getFEVersion(const std::string& url);

// Where things are; the defaults are the production paths.
struct FEServicePaths {
  std::string binFileName = "vorel-frontend";
  std::string binFilePath = "/home/vorel/Programs/vorel-frontend/";  // with the trailing slash
  std::string serviceName = "frontend.service";
  std::string unitDir = "/etc/systemd/system";
  std::string startScriptUrl;  // empty: the update server's /vorel-frontend/2.0.0/start.sh
  std::string versionRecord = kVersionRecordFile;
};

struct FETiming {
  std::chrono::milliseconds retry{10000};      // installer and scheduler retries, scheduler tick
  std::chrono::milliseconds settle{2000};      // after starting the service, before checking it
  std::chrono::milliseconds loopPoll{1000};    // while a vehicle stands on loop 1
  std::chrono::milliseconds afterRestart{5000};
  std::chrono::milliseconds delayUnit{1000};   // one second of RestartFeDelay
};

// The unit file's exact text.
std::string FEUnitText(const std::string& workingDir, const std::string& execPath);

// Steps the companion services' installers share; their log lines begin with prefix
// ("FE binary install: ", "Service 2 install: "), user picks the service user's own
// manager ("systemctl --user") over the system's ("systemctl").
//
// "systemctl [--user] is-active <name>" printed "active"; unitPath names the unit in
// the log line.
bool IsUnitRunning(const std::string& prefix, const std::string& name, const std::string& unitPath, bool user);
// Writes the unit file (mode 0644, missing folders created) unless it exists: an
// existing unit file is never rewritten.
Error CreateUnitFile(const std::string& prefix, const std::string& path, const std::string& text);
// The create routine: the error of a unit file that cannot be written, which the
// installer cannot go on from (it hands it to its fatal handler).
Error CreateUnitRoutine(const std::string& prefix, const std::string& path, const std::string& text);
// What an installer does with a fault it cannot go on from (a unit file that cannot be
// written, a program that cannot be made executable). Start-up decides: the lane ends
// the process there. Without a handler the installer logs the fault and stops.
using FatalFn = std::function<void(const Error&)>;
// Hands err to onFatal (or logs it when there is none) and returns it.
Error HandFatal(const FatalFn& onFatal, Error err);
// The download routine: every retry until the installed program matches its digest
// (download, then compare; onMismatch after a mismatch). False when stopped.
bool DownloadRoutine(const std::string& prefix, std::stop_token st, std::chrono::milliseconds retry,
                     const std::function<Error()>& download, const std::function<Result<bool>()>& compare,
                     const std::function<void()>& onMismatch);
// daemon-reload, enable <name>, restart <name>; stops at the first failure.
Error RestartUnit(const std::string& prefix, const std::string& name, bool user);
// The run routine: every retry until the unit is active or its restart succeeded.
// False when stopped.
bool RunUnitRoutine(const std::string& prefix, const std::string& name, const std::string& unitPath, bool user,
                    std::stop_token st, std::chrono::milliseconds retry);

// Which steps of the schedule are due at now. schedule is "YYYY-MM-DD HH:MM", read as
// UTC; a step is due when its moment has passed or the local clock shows its text, and
// it has not been done for this schedule text yet.
struct FEScheduleDue {
  bool valid = false;
  bool download = false;
  bool restart = false;
};
FEScheduleDue FEScheduleCheck(const std::string& schedule, int64_t downloadMinutes, TimePoint now,
                              const std::string& downloadedFor, const std::string& restartedFor);

class FEService {
 public:
  struct Deps {
    std::function<bool()> loop1Occupied;  // physical loop or camera-reported
    std::function<api::Gate()> gate;      // schedule settings, read at every tick
    std::function<Error()> standby;       // the display's standby screen
  };
  FEService(Deps deps, FEServicePaths paths = {}, FETiming timing = {}, api::DownloadLimits limits = {});
  ~FEService();  // stops the installer, the scheduler and restart tasks (tests)
  FEService(const FEService&) = delete;
  FEService& operator=(const FEService&) = delete;

  // The download data from the version file (left empty when it could not be read).
  void SetInstallation(const FEVersionInfo& info);
  // Set before Install.
  void OnFatal(FatalFn f) { onFatal_ = std::move(f); }

  // Starts the installation task; it ends at once when the service is already active.
  void Install();
  // Looks at the schedule every retry period, as a job of work (which must end before this
  // service); a tick with a step due runs on a task of its own (its download may retry for
  // long), one at a time.
  void StartFEScheduler(PeriodicWork& work);
  // One scheduler tick at now; the download runs on the caller's thread.
  void Tick(TimePoint now, std::stop_token st = {});

  // "normal": an installed program is kept (only made executable); "force": always
  // fetched. The program is replaced only by a checked download.
  Error downloadFEService(const std::string& mode);
  Result<bool> CompareFileSHA256Sum();
  Error createFEService();
  Error runFEService();
  bool isFEServiceRun();

  std::string programPath() const { return paths_.binFilePath + paths_.binFileName; }
  std::string servicePath() const { return paths_.unitDir + "/" + paths_.serviceName; }
  // Restart tasks alive (tests wait for them).
  int restartsRunning() const { return restarts_.load(); }

 private:
  void InstallRoutine(std::stop_token st);
  void DeleteCorrupt();
  void DownloadStartScript();
  void RestartRoutine(std::stop_token st);
  Error chmod(const std::string& path);

  Deps deps_;
  FEServicePaths paths_;
  FETiming timing_;
  api::DownloadLimits limits_;
  FatalFn onFatal_;
  std::mutex mu_;  // the download data
  std::mutex downloadMu_;  // the installer and the scheduler fetch one at a time
  FEVersionInfo info_;
  // Written by a tick task, read by the schedule job only while no tick task runs.
  std::string downloadedFor_, restartedFor_;
  std::atomic<bool> ticking_{false};
  std::atomic<int> restarts_{0};
  std::mutex threadsMu_;
  std::vector<std::jthread> restartThreads_;
  std::jthread installThread_;
  std::jthread tickTask_;
};

}  // namespace zivarar::control
