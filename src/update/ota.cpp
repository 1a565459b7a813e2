/*
 * Replaces the controller's program with the build a version file names, or with the saved
 * rollback build. An update runs from the version file through the MD5 comparison and the
 * signature check to swapIn, which saves the running build under its versioned name before the new
 * one is renamed into place. busy_ admits one update or rollback at a time, while a separate mutex
 * guards the read-change-write of the version record. StartupUpdateCheck drives the same update at
 * start, keeps failures in a JSON record with growing waits, and ends the process after an
 * attempt, successful or not.
 */
#include "update/ota.h"

#include "update/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/files.h"
#include "update/download.h"
#include "base/control_log.h"
#include "peers/telemetry.h"
#include "base/version.h"
#include "peers/icons.h"
#include "base/logger.h"
#include "base/trim.h"

namespace zivarar::control {

namespace {

constexpr const char* kProgram = "zivarar";

// One mutex for the whole process, whatever record path is used. It orders threads, not other
// processes.
std::mutex& RecordMutex() {
  static std::mutex m;
  return m;
}

// The caller holds RecordMutex. Only ENOENT counts as a missing file and creates an empty record;
// after another stat failure the read below decides.
Result<VersionRecord> ReadRecordLocked(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = WriteVersionZivarar({}, path)) return err;
    return VersionRecord{};
  }
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  return ParseVersionRecord(*text);
}

void LogDigestMismatch(const std::string& expected, const std::string& got) {
  Log().Error("MD5 checksum missmatch!");
  Log().Errorf("MD5 checksum expected: %s", expected);
  Log().Errorf("MD5 checksum got: %s", got);
}

}  // namespace

std::string VersionRecordText(const VersionRecord& v) {
  return "zivarar_current_version=\"" + v.zivararCurrent + "\"\n\tzivarar_ota_version=\"" + v.zivararOta +
         "\"\n\tfe_current_version=\"" + v.feCurrent + "\"\n\tfe_ota_version=\"" + v.feOta + "\"\n\t";
}

// Reads more loosely than VersionRecordText writes: blank lines, "#" lines, unknown keys and lines
// without "=" are skipped. An absent key leaves its field empty, and of a repeated key the last
// value wins.
VersionRecord ParseVersionRecord(const std::string& text) {
  VersionRecord v;
  for (const std::string& raw : SplitLines(text)) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Only the first "=" separates, so a value may itself contain one: fe_ota_version="a=b" yields
    // a=b.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    // The inner Trim takes off the space around the value first, so that the quotes are outermost
    // when the second one strips them.
    const std::string value = Trim(Trim(line.substr(eq + 1)), "\"");
    if (key == "zivarar_current_version") v.zivararCurrent = value;
    else if (key == "zivarar_ota_version") v.zivararOta = value;
    else if (key == "fe_current_version") v.feCurrent = value;
    else if (key == "fe_ota_version") v.feOta = value;
  }
  return v;
}

Result<VersionRecord> ReadVersionZivarar(const std::string& path) {
  std::lock_guard<std::mutex> lk(RecordMutex());
  return ReadRecordLocked(path);
}

// Takes no lock itself: ReadRecordLocked and UpdateVersionZivarar call it with RecordMutex held,
// and a std::mutex must not be locked twice by one thread.
Error WriteVersionZivarar(const VersionRecord& v, const std::string& path) {
  return ReplaceFile(path, VersionRecordText(v), 0644);
}

// change runs with RecordMutex held, so it must not call ReadVersionZivarar or this function. If
// the record cannot be read, change is not called and nothing is written.
Error UpdateVersionZivarar(const std::function<void(VersionRecord&)>& change, const std::string& path) {
  std::lock_guard<std::mutex> lk(RecordMutex());
  auto rec = ReadRecordLocked(path);
  if (!rec.ok()) return rec.error();
  change(*rec);
  return WriteVersionZivarar(*rec, path);
}

Result<LatestVersion> ParseVersionFile(const std::string& text) {
  const auto lines = SplitLines(text);
  // A line feed after the digest makes a fourth, empty part; parts beyond the third are ignored.
  if (lines.size() < 3) return Error("version file has fewer than 3 lines");
  return LatestVersion{lines[0], lines[1], lines[2]};
}

Result<LatestVersion> getLatestVersion(const std::string& versionUrl) {
  auto body = FetchText(versionUrl);
  if (!body.ok()) return body.error();
  return ParseVersionFile(*body);
}

bool IsUpdateQuietHour(TimePoint now) { return FormatLocal(now, "%H") == "03"; }

// An empty connected is replaced by checkInternetConnection, so UpdateLocked can call connected_
// without testing it.
FirmwareUpdater::FirmwareUpdater(std::string dir, api::DownloadLimits limits, std::function<bool()> connected)
    : dir_(std::move(dir)), limits_(limits), connected_(connected ? std::move(connected) : checkInternetConnection) {}

std::string FirmwareUpdater::Path(const std::string& name) const { return dir_ + "/" + name; }

// Three outcomes: present, absent (ENOENT), or an error when stat fails for another reason. A
// directory of that name counts as present too.
Result<bool> FirmwareUpdater::isFileExist(const std::string& name) const {
  struct stat st {};
  if (::stat(Path(name).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error("stat " + Path(name) + ": " + std::strerror(errno));
}

// Looks only at the owner's execute bit: mode 0744 is left alone, 0644 becomes 0755. When chmod
// fails the file is deleted, so a later attempt does not find it again.
Error FirmwareUpdater::chmodFile(const std::string& path) const {
  auto& log = Log();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("stat " + path + ": " + std::strerror(errno));
  if (st.st_mode & S_IXUSR) {
    log.Info("Firmware install: binary file already has executable permission: nothing to do");
    return {};
  }
  if (::chmod(path.c_str(), 0755) != 0) {
    Error err("chmod " + path + ": " + std::strerror(errno));
    log.Error("Firmware binary file chmod failed: " + err.text());
    ::unlink(path.c_str());
    return err;
  }
  log.Info("Firmware install: binary file set file as executable success");
  return {};
}

// The caller holds busy_. install has to put the new build at target itself. If it fails, swapped_
// stays false and the next attempt makes the backup again, since target is still the running
// build.
Error FirmwareUpdater::swapIn(const std::function<Error(const std::string& target)>& install) {
  const std::string target = Path(kProgram);
  // After a first swap target is no longer the running build; linking it again would save the new
  // build under this build's version.
  if (!swapped_) {
    // The running build stays under its versioned name: a second name for the same file,
    // so "zivarar" is never missing.
    const std::string backup = Path(std::string(kProgram) + "_" + kVersion);
    const std::string link = Path(".zivarar.backup." + std::to_string(::getpid()));
    ::unlink(link.c_str());
    // link refuses a name that exists, while rename replaces it in one step. Going through the
    // temporary name lets an older backup be replaced without first deleting it.
    if (::link(target.c_str(), link.c_str()) != 0) {
      return Error("link " + target + " to " + link + ": " + std::strerror(errno));
    }
    if (::rename(link.c_str(), backup.c_str()) != 0) {
      Error err("rename " + link + " to " + backup + ": " + std::strerror(errno));
      ::unlink(link.c_str());
      return err;
    }
  }
  if (Error err = install(target)) return err;
  swapped_ = true;
  (void)SyncDir(dir_);
  return {};
}

// newPath is moved, not copied, so it has to lie on the same file system as target.
Error FirmwareUpdater::renameFirmware(const std::string& newPath) {
  return swapIn([&newPath](const std::string& target) -> Error {
    if (::rename(newPath.c_str(), target.c_str()) != 0) {
      return Error("rename " + newPath + " to " + target + ": " + std::strerror(errno));
    }
    return {};
  });
}

Result<std::string> FirmwareUpdater::firmwareUpdate(const std::string& versionUrl) {
  // A busy updater answers at once instead of queueing the request. lk keeps busy_ held until
  // UpdateLocked has returned, which also protects swapped_.
  std::unique_lock<std::mutex> lk(busy_, std::try_to_lock);
  if (!lk.owns_lock()) return Error("another update or rollback is in progress");
  return UpdateLocked(versionUrl);
}

// The caller holds busy_. The details of a failure go to the log, while the returned texts are the
// fixed ones operators know.
Result<std::string> FirmwareUpdater::UpdateLocked(const std::string& versionUrl) {
  auto& log = Log();
  if (!connected_()) return Error("no internet connection");
  auto latest = getLatestVersion(versionUrl);
  if (!latest.ok()) {
    log.Info("version file " + versionUrl + ": " + latest.error().text());
    return Error("do not get manless latest version");
  }
  const LatestVersion& v = *latest;
  // A test for difference, not for newer: with 1.30.0 running, a version file naming 1.29.5
  // installs that older build.
  if (v.version == kVersion) return Error("zivarar is up to date");
  // The version names a file in this folder: it must stay a plain name.
  if (v.version.find('/') != std::string::npos || v.version.find('\0') != std::string::npos) {
    log.Errorf("version file %s names an unusable version %q", versionUrl, v.version);
    return Error("do not get manless latest version");
  }
  const std::string name = std::string(kProgram) + "_" + v.version;
  const std::string path = Path(name);

  // Taken once, so a file already on disk and a fresh download are judged by the same trust.
  const UpdateTrust trust = CurrentUpdateTrust();
  auto exists = isFileExist(name);
  // When stat itself failed, the file is treated as not there and the download below is tried.
  if (exists.ok() && *exists) {
    auto got = FileDigest(path, DigestKind::kMD5);
    // This attempt ends after deleting the file. The next one no longer finds it and downloads it
    // anew.
    if (!got.ok() || *got != v.digest) {
      if (got.ok()) LogDigestMismatch(v.digest, *got);
      log.Info("local file is exist but corrupt, delete the file");
      ::unlink(path.c_str());
      return Error(got.ok() ? "file checksum is not match" : "fail to compare checksum v" + name);
    }
    log.Info("local file is exist and MD5 chekcsum is match");
    // A file left by an earlier download is held to the same signature as a new one.
    auto sha = FileSha256(path);
    // The signature covers the raw SHA-256 digest, not the MD5 compared above. A file that cannot
    // be hashed is handled like a refused one.
    Error sig = sha.ok() ? CheckUpdateSignature(*sha, v.fileUrl, trust) : sha.error();
    if (sig) {
      log.Errorf("update %s refused: %v", name, sig.text());
      ::unlink(path.c_str());
      return Error("signature of v" + name + " refused");
    }
    // An Error converts to true when it holds a failure. Files staged by StageDownload already
    // have mode 0755, but one found on disk may lack the execute bit.
    if (chmodFile(path)) {
      log.Info("local file is exist but failed to change permission, delete the file");
      ::unlink(path.c_str());
      return Error("file permission is failed to set up");
    }
    log.Info("local file is exist and change permission successfully");
    if (Error err = renameFirmware(path)) return err;
    return v.version;
  }

  // path only fixes the folder and the temporary file's name. The staged file is later renamed
  // straight to "zivarar", so no zivarar_<version> file appears for it.
  StageResult staged = StageDownload(v.fileUrl, path, v.digest, DigestKind::kMD5, 0755, limits_, &trust);
  // A mismatch and a refused signature fill staged.err as well, so both are tested before the
  // general case; otherwise they would be reported as a failed download.
  if (staged.digestMismatch) {
    LogDigestMismatch(v.digest, staged.gotHex);
    return Error("checksum is not match v" + name);
  }
  if (staged.signatureRefused) {
    log.Errorf("update %s refused: %v", name, staged.err.text());
    return Error("signature of v" + name + " refused");
  }
  if (staged.err) {
    log.Error("download " + v.fileUrl + ": " + staged.err.text());
    return Error("fail to download v" + name);
  }
  log.Info("Firmware install: binary file set file as executable success");
  log.Info("MD5 chekcsum match");
  log.Infof("Renaming %v to %v and %v to %v", kProgram, std::string(kProgram) + "_" + kVersion, name, kProgram);
  // If the backup or the rename fails, staged still owns the temporary file and removes it on
  // return.
  if (Error err = swapIn([&staged](const std::string& target) { return staged.file.InstallAs(target); })) {
    return err;
  }
  return v.version;
}

// Shares busy_ with firmwareUpdate, so the two cannot swap at once. A stat failure gets the same
// answer as a missing file.
Error FirmwareUpdater::rollbackFirmware() {
  std::unique_lock<std::mutex> lk(busy_, std::try_to_lock);
  if (!lk.owns_lock()) return Error("another update or rollback is in progress");
  const std::string name = std::string(kProgram) + "_" + kRollbackVersion;
  auto exists = isFileExist(name);
  if (!exists.ok() || !*exists) return Error("there is no rollback firmware file");
  return renameFirmware(Path(name));
}

// A missing file is a logged false, not an error; only a failed stat gives an error. It takes no
// lock, so it also answers while an update runs.
Result<bool> FirmwareUpdater::isRollbackable() {
  auto& log = Log();
  const std::string name = std::string(kProgram) + "_" + kRollbackVersion;
  auto exists = isFileExist(name);
  if (!exists.ok()) {
    log.Errorf("Error checking file: %v", exists.error().text());
    return exists;
  }
  if (*exists) {
    log.Infof("file %s exists in directory %s", name, "./");
  } else {
    log.Errorf("file %s does not exist in directory %s\n", name, "./");
  }
  return exists;
}

Result<FailedUpdate> ReadFailedUpdate(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  // With false as the last argument, broken JSON gives a discarded value instead of an exception.
  // That is no object, so it ends in the same error as, say, a JSON array.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return Error(path + ": not a failed-update record");
  FailedUpdate f;
  // Absent keys take the defaults given here. Times are read only from the *_unix numbers; the
  // formatted ones in the file are for people.
  f.version = j.value("version", "");
  f.reason = j.value("reason", "");
  f.attempts = j.value("attempts", 0);
  f.failedAt = TimePoint(std::chrono::seconds(j.value("failed_at_unix", int64_t{0})));
  f.nextTry = TimePoint(std::chrono::seconds(j.value("next_try_unix", int64_t{0})));
  return f;
}

// Times are cut to whole seconds, so a record read back can differ from the one written by a
// fraction of a second.
Error WriteFailedUpdate(const FailedUpdate& f, const std::string& path) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const nlohmann::json j{{"version", f.version},
                         {"reason", f.reason},
                         {"attempts", f.attempts},
                         {"failed_at", FormatLocal(f.failedAt, "%Y-%m-%d %H:%M:%S")},
                         {"failed_at_unix", duration_cast<seconds>(f.failedAt.time_since_epoch()).count()},
                         {"next_try", FormatLocal(f.nextTry, "%Y-%m-%d %H:%M:%S")},
                         {"next_try_unix", duration_cast<seconds>(f.nextTry.time_since_epoch()).count()}};
  return ReplaceFile(path, j.dump(2) + "\n", 0644);
}

void ForgetFailedUpdate(const std::string& path) { RemoveFileSynced(path); }

// Counts on only while the same version keeps failing; another version starts again at 1. A first
// failure at 08:00 sets nextTry to 08:10, a second at 08:15 sets 09:15, and a third at 09:20 sets
// 15:20.
FailedUpdate NoteUpdateFailure(const std::optional<FailedUpdate>& previous, const std::string& version,
                               const std::string& reason, TimePoint now) {
  FailedUpdate f;
  f.version = version;
  f.reason = reason;
  f.attempts = previous && previous->version == version ? previous->attempts + 1 : 1;
  f.failedAt = now;
  const auto wait = f.attempts == 1 ? std::chrono::minutes(10) : f.attempts == 2 ? std::chrono::minutes(60)
                                                                                  : std::chrono::minutes(360);
  f.nextTry = now + wait;
  return f;
}

// The end of the wait is exclusive: with nextTry at 08:10:00 the version is left alone at 08:09:59
// and tried at 08:10:00. No record, or one for another version, means no wait.
bool InUpdateBackoff(const std::optional<FailedUpdate>& record, const std::string& named, TimePoint now) {
  if (!record || record->version != named) return false;
  return now < record->nextTry || now < record->failedAt;
}

// Returns only when nothing was attempted; once an install has been tried, the process ends. ui
// may be null, and then no screen is sent.
std::string StartupUpdateCheck(FirmwareUpdater& fw, const std::string& versionUrl, api::ApiUI* ui, TimePoint now,
                               const std::string& failedUpdateFile) {
  auto& log = Log();
  if (IsUpdateQuietHour(now)) return "";
  log.Info("Checking The OTA Update");
  auto latest = getLatestVersion(versionUrl);
  if (!latest.ok()) {
    log.Error("do not get manless latest version");
    log.Info("version file " + versionUrl + ": " + latest.error().text());
    return "";
  }
  std::optional<FailedUpdate> failed;
  // An unreadable or missing record counts as no earlier failure, so it cannot block an update.
  if (auto f = ReadFailedUpdate(failedUpdateFile); f.ok()) failed = *f;
  if (latest->version == kVersion) {
    log.Info("Zivarar is up to date");
    // A successful install leaves the record in place. It is dropped here, once a start finds its
    // own version named by the server.
    if (failed) ForgetFailedUpdate(failedUpdateFile);
    return latest->version;
  }
  if (InUpdateBackoff(failed, latest->version, now)) {
    log.Warn(logger::Sprintf(
        "start-up update skipped: the update server names %s, this build is %s; installing it failed %d time(s) "
        "(last at %s: %s); next try at %s, or at once when an update is asked for or another version is named",
        latest->version, kVersion, failed->attempts, FormatLocal(failed->failedAt, "%Y-%m-%d %H:%M:%S"),
        failed->reason, FormatLocal(std::max(failed->nextTry, now), "%Y-%m-%d %H:%M:%S")));
    return latest->version;
  }
  // The results are ignored on purpose: a display that does not answer must not stop the update.
  if (ui != nullptr) {
    (void)ui->Standby();
    (void)ui->Wait("Mengunduh pembaruan sistem, mohon tunggu...", "");
  }
  // Reads the version file a second time. A failure of whatever kind, a lost connection included,
  // is noted under the version read above.
  auto installed = fw.firmwareUpdate(versionUrl);
  if (!installed.ok()) {
    log.Error(installed.error().text());
    const FailedUpdate next = NoteUpdateFailure(failed, latest->version, installed.error().text(), now);
    // A record that cannot be written is only logged; the process still ends below, and the next
    // start then goes by whatever record is on disk.
    if (Error err = WriteFailedUpdate(next, failedUpdateFile)) log.Error("failed-update record: " + err.text());
    log.Warn(logger::Sprintf("start-up update of %s failed; the next starts serve with this build (%s) and try "
                             "again from %s",
                             latest->version, kVersion, FormatLocal(next.nextTry, "%Y-%m-%d %H:%M:%S")));
    if (ui != nullptr) (void)ui->Alert("Pembaruan sistem gagal", "914", icons::UpdateFailed);
  } else if (ui != nullptr) {
    (void)ui->Alert("System Update", "", icons::SystemUpdate);
  }
  // Reached after success and failure alike. The call ends the process, which is why no return
  // value follows.
  logger::FlushAndExit(1);
}

// Reading can also write: when the record file is missing, ReadVersionZivarar creates it and four
// empty values are returned.
Result<ZivararVersions> getZivararVersionHandler(const std::string& gateId, const std::string& locationName,
                                                 const std::string& recordPath) {
  auto rec = ReadVersionZivarar(recordPath);
  if (!rec.ok()) {
    Log().Errorf("Failed to read manless version: %v", rec.error().text());
    return rec.error();
  }
  return ZivararVersions{gateId, locationName, *rec};
}

}  // namespace zivarar::control
