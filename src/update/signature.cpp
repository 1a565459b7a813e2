/*
 * Decides whether a downloaded update may be installed by checking its detached Ed25519 signature
 * against a set of public keys. TrustOf turns the configuration into an UpdateTrust,
 * SetUpdateTrust stores it for the process, and CurrentUpdateTrust hands out copies under g_mu.
 * CheckUpdateSignature loads the keyring afresh on each call, fetches the signature and verifies
 * it, so a changed key file counts from the next check without a restart.
 */
#include "update/signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "base/control_log.h"
#include "base/hex.h"
#include "base/platform.h"
#include "base/trim.h"
#include "net/lane_metrics.h"
#include "update/download.h"

namespace zivarar::control {

namespace {

constexpr const char* kDefaultKeysDir = "/usr/share/zivarar/keys";

std::mutex g_mu;
// Empty until a trust is set; CurrentUpdateTrust then builds the default, which requires
// signatures.
std::optional<UpdateTrust> g_trust;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The keys' names for a log line: "a.pem (fingerprint), b.pem (...)".
std::string NameList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// Defined here to keep the OpenSSL types out of the header.
struct Keyring::Key {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
  std::string name;
};

std::string KeysDir() {
  const std::string dir = CurrentPlatform().updateKeysDir;
  return dir.empty() ? kDefaultKeysDir : dir;
}

UpdateTrust CurrentUpdateTrust() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_trust) return *g_trust;
  UpdateTrust t;
  t.keysDir = KeysDir();
  return t;
}

ScopedUpdateTrust::ScopedUpdateTrust(UpdateTrust t) {
  std::lock_guard<std::mutex> lk(g_mu);
  // Saves the optional itself, so "never set" is restored as well. Nested scopes must end in
  // reverse order, or an older value is put back too early.
  before_ = g_trust;
  g_trust = std::move(t);
}

ScopedUpdateTrust::~ScopedUpdateTrust() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_trust = before_;
}

UpdateTrust TrustOf(const config::Config& cfg) {
  UpdateTrust t;
  // Only the exact text "off" drops the requirement; "OFF", "false" or an empty value keep it.
  t.required = cfg.UpdateSignatures != "off";
  t.keysDir = KeysDir();
  size_t start = 0;
  // Splits at commas and trims: "a.pem, b.pem" has its comma at 5, so the second piece starts at 6
  // and becomes "b.pem". After a trailing comma start equals the size, which substr allows, and
  // the empty piece is skipped.
  while (start <= cfg.UpdateKeys.size()) {
    size_t comma = cfg.UpdateKeys.find(',', start);
    const std::string f =
        Trim(std::string_view(cfg.UpdateKeys).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!f.empty()) t.keyFiles.push_back(f);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return t;
}

void ReportUpdateTrust(const UpdateTrust& trust) {
  auto& log = Log();
  if (!trust.required) {
    log.Warn("update_signatures: off in config.yaml: updates of the controller, the display application and "
             "the second service are installed without a signature check");
    return;
  }
  std::vector<std::string> problems;
  // This keyring serves the report and is then dropped; the check loads its own and does not
  // collect the problems.
  Keyring ring = Keyring::Load(trust, &problems);
  for (const auto& p : problems) log.Warn(p);
  if (ring.empty()) {
    log.Warnf("no update keys in %s or update_keys: every update will be refused", trust.keysDir);
    return;
  }
  log.Info("updates must be signed by one of: " + NameList(ring.names()));
}

void SetUpdateTrust(UpdateTrust t) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_trust = std::move(t);
}

// These are defaulted here because destroying the vector's unique_ptrs needs the complete Key
// type.
Keyring::Keyring() = default;
Keyring::~Keyring() = default;
Keyring::Keyring(Keyring&&) noexcept = default;
Keyring& Keyring::operator=(Keyring&&) noexcept = default;

Keyring Keyring::Load(const UpdateTrust& trust, std::vector<std::string>* problems) {
  std::vector<std::string> files;
  std::error_code ec;
  if (!trust.keysDir.empty()) {
    for (const auto& e : std::filesystem::directory_iterator(trust.keysDir, ec)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file(ec) && (ext == ".pem" || ext == ".pub")) files.push_back(e.path().string());
    }
    // Directory order is unspecified; sorting keeps the names in logs and errors stable. The
    // configured files follow in their own order.
    std::sort(files.begin(), files.end());
  }
  files.insert(files.end(), trust.keyFiles.begin(), trust.keyFiles.end());
  Keyring ring;
  for (const std::string& f : files) {
    auto problem = [&](const std::string& why) {
      if (problems) problems->push_back("update key " + f + ": " + why);
    };
    FILE* fp = std::fopen(f.c_str(), "r");
    if (fp == nullptr) {
      problem("cannot be read");
      continue;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(PEM_read_PUBKEY(fp, nullptr, nullptr, nullptr));
    std::fclose(fp);
    // PEM_read_PUBKEY gives null for anything but a public key; the second test turns away other
    // key types, such as RSA.
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) {
      problem("not an Ed25519 public key in PEM form");
      continue;
    }
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey.get(), raw, &n);
    unsigned char md[32];
    unsigned int mdn = 0;
    EVP_Digest(raw, n, md, &mdn, EVP_sha256(), nullptr);
    auto k = std::make_unique<Key>();
    k->pkey = std::move(pkey);
    // Eight digest bytes make 16 hex digits. The hash covers the raw key, not the PEM text, so the
    // same key in a reformatted file shows the same fingerprint.
    k->name = std::filesystem::path(f).filename().string() + " (" + ToHex(md, 8) + ")";
    ring.keys_.push_back(std::move(k));
  }
  return ring;
}

bool Keyring::empty() const { return keys_.empty(); }

std::vector<std::string> Keyring::names() const {
  std::vector<std::string> out;
  for (const auto& k : keys_) out.push_back(k->name);
  return out;
}

Error Keyring::Verify(const std::string& digest, const std::string& sig) const {
  for (const auto& k : keys_) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest type is given, and the 32-byte file digest is
    // passed as the message. A key that fails here is skipped and the next one tried; one match is
    // enough.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k->pkey.get()) != 1) continue;
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1) {
      return {};
    }
  }
  return Error("signature not valid for key " + NameList(names()));
}

Result<std::string> DecodeSignature(const std::string& body) {
  // Tested before trimming, since a raw signature may begin or end with a byte that looks like a
  // blank. Base64 of 64 bytes takes 88 characters, so a complete text form cannot be mistaken for
  // the raw one.
  if (body.size() == 64) return body;
  auto raw = Base64Decode(Trim(body));
  if (!raw.ok() || raw->size() != 64) return Error("signature malformed");
  return *raw;
}

Error CheckUpdateSignature(const std::string& sha256, const std::string& fileUrl, const UpdateTrust& trust) {
  if (!trust.required) return {};
  // The lambda gathers every refusal into one result, so that each is counted once below whichever
  // step it came from.
  Error err = [&]() -> Error {
    Keyring ring = Keyring::Load(trust);
    if (ring.empty()) return Error("no update keys in " + trust.keysDir + " or update_keys: updates are refused");
    auto body = FetchText(fileUrl + ".sig");
    if (!body.ok()) return Error("signature missing (" + body.error().text() + ")");
    auto sig = DecodeSignature(*body);
    if (!sig.ok()) return sig.error();
    return ring.Verify(sha256, *sig);
  }();
  if (err) CountUpdateSignatureRefused();
  return err;
}

}  // namespace zivarar::control
