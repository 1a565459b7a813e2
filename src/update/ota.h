// The controller's own update from the update server, the one-step rollback, and the
// local version record "version_zivarar.txt".
//
// Files live in the working directory: "zivarar" is what the service starts,
// "zivarar_<version>" a downloaded or saved build, "zivarar_1.29.0" the rollback file.
// The program is swapped without a moment where "zivarar" is missing: the running file
// is first linked to its versioned backup name, then the checked new file is renamed
// over it. Once a swap happened, later swaps of this process keep that backup (it is the
// running build). Updates and rollbacks run one at a time; another request meanwhile is
// refused.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "net/http.h"
#include "peers/ui.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace zivarar::control {

// The four values of the version record.
struct VersionRecord {
  std::string zivararCurrent, zivararOta, feCurrent, feOta;
};

inline constexpr const char* kVersionRecordFile = "version_zivarar.txt";

// The record's exact text: four key="value" lines, every line after the first starting
// with a tab, ending with a line feed and a tab.
std::string VersionRecordText(const VersionRecord& v);
VersionRecord ParseVersionRecord(const std::string& text);

// Reads the record; a missing file is written with four empty values and reads empty.
Result<VersionRecord> ReadVersionZivarar(const std::string& path = kVersionRecordFile);
// Replaces the whole file (mode 0644 when created).
Error WriteVersionZivarar(const VersionRecord& v, const std::string& path = kVersionRecordFile);
// Read, change, write as one step (the start-up write-back and the display
// application's scheduler both change the record).
Error UpdateVersionZivarar(const std::function<void(VersionRecord&)>& change,
                           const std::string& path = kVersionRecordFile);

// The three lines of a version file: version, program URL, digest.
struct LatestVersion {
  std::string version, fileUrl, digest;
};
// Lines not trimmed; fewer than three lines is an error.
Result<LatestVersion> ParseVersionFile(const std::string& text);
Result<LatestVersion> getLatestVersion(const std::string& versionUrl);

// Local hour 3 (03:00:00 to 03:59:59) is left to the night's other work: no start-up
// update check then.
bool IsUpdateQuietHour(TimePoint now);

class FirmwareUpdater {
 public:
  // dir: where "zivarar" and its companions are (the working directory).
  explicit FirmwareUpdater(std::string dir = ".", api::DownloadLimits limits = {},
                           std::function<bool()> connected = {});

  // Installs the build the version file names when it differs from this one. Returns
  // the version installed. Errors as the operators know them: "no internet connection",
  // "do not get manless latest version", "zivarar is up to date", "fail to download
  // vzivarar_<v>", "checksum is not match vzivarar_<v>", ...
  Result<std::string> firmwareUpdate(const std::string& versionUrl);
  // Swaps "zivarar_1.29.0" in; "there is no rollback firmware file" without it.
  Error rollbackFirmware();
  Result<bool> isRollbackable();

  // Whether "name" exists in dir (a missing file is no error).
  Result<bool> isFileExist(const std::string& name) const;

 private:
  std::string Path(const std::string& name) const;
  Result<std::string> UpdateLocked(const std::string& versionUrl);
  // Makes a file executable (owner-execute set already: nothing to do).
  Error chmodFile(const std::string& path) const;
  // Puts newPath in place of "zivarar", keeping the running build as its backup.
  Error renameFirmware(const std::string& newPath);
  Error swapIn(const std::function<Error(const std::string& target)>& install);

  std::string dir_;
  api::DownloadLimits limits_;
  std::function<bool()> connected_;
  std::mutex busy_;    // one update or rollback at a time
  bool swapped_ = false;  // "zivarar" is no longer the running build (guarded by busy_)
};

// A start-up update that failed, remembered in a small synced file so that one bad file
// on an update server does not make every start fail: the same version is not tried
// again at start-up before nextTry (10 min after the first failure, 1 h after the
// second, 6 h after each later one). Another version named, or an update asked for
// through the command server, ends the back-off at once.
struct FailedUpdate {
  std::string version;  // the version the update server named
  std::string reason;
  int attempts = 0;
  TimePoint failedAt{}, nextTry{};
};
inline constexpr const char* kFailedUpdateFile = "update_failed.json";
Result<FailedUpdate> ReadFailedUpdate(const std::string& path = kFailedUpdateFile);
Error WriteFailedUpdate(const FailedUpdate& f, const std::string& path = kFailedUpdateFile);
void ForgetFailedUpdate(const std::string& path = kFailedUpdateFile);
// The record after one more failure of version at now (previous: the record before).
FailedUpdate NoteUpdateFailure(const std::optional<FailedUpdate>& previous, const std::string& version,
                               const std::string& reason, TimePoint now);
// Whether the start-up check at now leaves the version named alone. A record stamped
// after now (the clock was stepped back since) counts as a failure just now.
bool InUpdateBackoff(const std::optional<FailedUpdate>& record, const std::string& named, TimePoint now);

// The start-up check: nothing during the quiet hour; otherwise the version file is read
// and, when it names another build, that build is installed with the display showing
// it, and the process ends with status 1 (the service manager starts the new build; a
// failed install shows code 914, is remembered and the next starts serve through its
// back-off). Returns the latest version found ("" when skipped or not found).
std::string StartupUpdateCheck(FirmwareUpdater& fw, const std::string& versionUrl, api::ApiUI* ui, TimePoint now,
                               const std::string& failedUpdateFile = kFailedUpdateFile);

// The version query of the command server: gate id, location name and the record.
struct ZivararVersions {
  std::string gate, location;
  VersionRecord record;
};
Result<ZivararVersions> getZivararVersionHandler(const std::string& gateId, const std::string& locationName,
                                                 const std::string& recordPath = kVersionRecordFile);

}  // namespace zivarar::control
