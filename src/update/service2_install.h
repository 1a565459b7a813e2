// The companion program "vazozir2" as a unit of the service user's own service manager
// ("systemctl --user"): installed when it is not running, then pinged on its socket
// until it answers idle. The program is fetched from the update server, checked against
// the MD5 of its version file and only then renamed over the installed file; an
// installed program whose digest matches is kept.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "net/http.h"
#include "base/error.h"
#include "update/ota.h"
#include "update/ota_fe.h"
#include "net/service2.h"

namespace zivarar::control {

// Where things are; the defaults are the production paths.
struct Service2Paths {
  std::string binFileName = "vazozir2";
  std::string binFilePath = "/home/vorel/Programs/vorel-embedded/";  // with the trailing slash
  std::string serviceName = "vazozir2.service";
  std::string workingDir = "/home/vorel/Programs/vorel-embedded";  // no trailing slash
  std::string unitDir = "/home/vorel/.config/systemd/user";
};

struct Service2InstallTiming {
  std::chrono::milliseconds retry{10000};  // installation, download and ping retries
  std::chrono::milliseconds settle{2000};  // after starting the service, before the ping
};

// The user unit file's exact text (its last line ends in one space, no line feed).
std::string Service2UnitText(const std::string& workingDir, const std::string& execPath);

class Service2Installer {
 public:
  // channel: the companion's socket; gateType: the lane type the ping carries.
  Service2Installer(ZivararService2& channel, std::function<std::string()> gateType, Service2Paths paths = {},
                    Service2InstallTiming timing = {}, api::DownloadLimits limits = {});
  ~Service2Installer();  // stops the installation task (tests)
  Service2Installer(const Service2Installer&) = delete;
  Service2Installer& operator=(const Service2Installer&) = delete;

  // The download data from the version file: version, program URL, MD5.
  void SetInstallation(const LatestVersion& offer);
  // Set before Install.
  void OnFatal(FatalFn f) { onFatal_ = std::move(f); }
  // Starts the installation task; it ends at once when the service is already active.
  void Install();

  // Asks command until the program answers "idle"; retryTime between asks. Gives up
  // (the connect error) at the fifth failed connect; any other answer is waited out.
  Result<UdsResponsePayload> pingRoutine(std::stop_token st, std::chrono::milliseconds retryTime,
                                         const std::string& command, int hours, int minutes);

  // "normal": an installed program whose digest matches is kept; otherwise (and in
  // "force") a checked download replaces it.
  Error downloadService(const std::string& mode);
  Result<bool> CompareFileMD5();
  Error createService();
  bool isServiceRun();

  std::string programPath() const { return paths_.binFilePath + paths_.binFileName; }
  std::string servicePath() const { return paths_.unitDir + "/" + paths_.serviceName; }

 private:
  void InstallRoutine(std::stop_token st);
  Error chmod(const std::string& path);

  ZivararService2& channel_;
  std::function<std::string()> gateType_;
  Service2Paths paths_;
  Service2InstallTiming timing_;
  api::DownloadLimits limits_;
  FatalFn onFatal_;
  std::mutex mu_;  // the download data
  LatestVersion offer_;
  std::jthread installThread_;
};

}  // namespace zivarar::control
