// Files from the update server. A program (the controller's own, the display
// application, the companion program) is never written where it runs from: it is
// streamed into a private temporary file beside its target, checked against its digest,
// made executable and synced, and only then renamed over the installed file. A wrong
// digest, a short or stalled transfer, or a stop leaves the installed file as it was and
// no temporary file behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "net/http.h"
#include "base/error.h"
#include "update/signature.h"

namespace zivarar::control {

// kNone: no digest is known and the file is taken as it arrives (only the display
// application's start script, when its version file names none).
enum class DigestKind { kMD5, kSHA256, kNone };

// The digest of a file's whole content in lowercase hexadecimal. Errors: the file cannot
// be opened or read.
Result<std::string> FileDigest(const std::string& path, DigestKind kind);

// A version file: GET within bounds (connect, stall, whole request, 64 KiB); a status
// other than 2xx is an error, never a version.
Result<std::string> FetchText(const std::string& url);
// The text split at "\n" (lines not trimmed); a final empty part is kept as Go's split
// keeps it.
std::vector<std::string> SplitLines(const std::string& text);

// A checked download waiting in its temporary file; removed unless installed.
class StagedFile {
 public:
  StagedFile() = default;
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  ~StagedFile();
  StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& path() const { return path_; }
  // Renames the file over target (same folder) and syncs the folder.
  Error InstallAs(const std::string& target);

 private:
  std::string path_;
};

struct StageResult {
  StagedFile file;          // set on success
  Error err;                // download failure, digest mismatch or signature refused
  bool digestMismatch = false;
  bool signatureRefused = false;
  std::string gotHex;       // the digest of what arrived (on a mismatch)
};

// Streams url into a temporary file in target's folder, hashing as it goes; on a match
// with expectedHex (any content with kNone) and, with a trust, a valid signature at
// url + ".sig" (CheckUpdateSignature), the file gets mode and is synced. limits bound the
// transfer. Programs are always staged with the process's trust.
StageResult StageDownload(const std::string& url, const std::string& target, const std::string& expectedHex,
                          DigestKind kind, mode_t mode = 0755, const api::DownloadLimits& limits = {},
                          const UpdateTrust* trust = nullptr);

// The raw SHA-256 digest of a file (for a signature check of one already on disk).
Result<std::string> FileSha256(const std::string& path);

}  // namespace zivarar::control
