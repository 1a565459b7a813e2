// Signed updates. A program (the controller's own, the display application and its start
// script, the companion program) is installed only when the file that arrived carries a
// valid detached signature from a key of the lane's keyring. The version files' digests
// only show that a download was not cut short: whoever serves the file serves its digest.
//
// The signature is Ed25519 over the SHA-256 digest of the whole file (32 bytes), fetched
// from the file's URL with ".sig" appended, either the 64 raw bytes or their base64 text
// (scripts/sign-release.sh writes the base64 form). The keyring is every PEM public key
// (*.pem, *.pub) in the package's folder (/usr/share/zivarar/keys) and the files named by
// config.yaml's update_keys. A site that runs an unsigned update server says
// `update_signatures: off`; an empty keyring refuses every update.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"

namespace zivarar::control {

struct UpdateTrust {
  bool required = true;               // false: update_signatures: off
  std::string keysDir;                // the package's folder of public keys
  std::vector<std::string> keyFiles;  // update_keys
};

// The process's trust: required, with the platform's keys folder, until SetUpdateTrust.
UpdateTrust CurrentUpdateTrust();
void SetUpdateTrust(UpdateTrust t);
// Sets the process's trust for a scope (tests), then puts back the one before.
class ScopedUpdateTrust {
 public:
  explicit ScopedUpdateTrust(UpdateTrust t);
  ~ScopedUpdateTrust();
  ScopedUpdateTrust(const ScopedUpdateTrust&) = delete;
  ScopedUpdateTrust& operator=(const ScopedUpdateTrust&) = delete;

 private:
  std::optional<UpdateTrust> before_;
};
// The trust config.yaml asks for (update_signatures, update_keys), with the platform's
// keys folder.
UpdateTrust TrustOf(const config::Config& cfg);
// Start-up's lines about it: the keys trusted, or a warning when signatures are off or
// no key is there (every update is then refused).
void ReportUpdateTrust(const UpdateTrust& trust);

// The public keys of a trust. A file that is no Ed25519 public key is left out and
// reported in problems.
class Keyring {
 public:
  static Keyring Load(const UpdateTrust& trust, std::vector<std::string>* problems = nullptr);
  Keyring();
  ~Keyring();
  Keyring(Keyring&&) noexcept;
  Keyring& operator=(Keyring&&) noexcept;

  bool empty() const;
  // Each key as "<file name> (<first 16 hex digits of the SHA-256 of its raw key>)".
  std::vector<std::string> names() const;
  // OK when sig is a signature of digest by one of the keys; else "signature not valid
  // for key ..." naming them.
  Error Verify(const std::string& digest, const std::string& sig) const;

 private:
  struct Key;
  std::vector<std::unique_ptr<Key>> keys_;
};

// The signature from a .sig file's body: 64 raw bytes, or base64 text (blanks around it
// allowed). Error: "signature malformed".
Result<std::string> DecodeSignature(const std::string& body);

// Checks the downloaded file (its raw SHA-256 digest given) against the signature at
// fileUrl + ".sig". OK without a check when the trust does not require one. A refusal is
// counted in zivarar_update_signature_refusals_total. Errors:
// "signature missing (...)", "signature malformed", "signature not valid for key ...",
// "no update keys in ... : updates are refused".
Error CheckUpdateSignature(const std::string& sha256, const std::string& fileUrl, const UpdateTrust& trust);

}  // namespace zivarar::control
