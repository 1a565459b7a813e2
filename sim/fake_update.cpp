/*
 * Serves scripted update files over HTTP with signatures and digests that can be right or
 * deliberately wrong. Publishing first routes the signature, a step that may also alter the bytes
 * to serve, then takes the digest from those served bytes, writes the version file and routes the
 * program. Handlers capture their content by value or shared pointer, so a later change of the
 * signing mode affects only what is published afterwards. The keys and the folder holding the
 * public key last as long as the server.
 */
#include "fake_update.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "base/base64.h"
#include "base/hex.h"
#include "base/version.h"

namespace zivarar::sim {

namespace {

std::string DigestHex(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return ToHex(out, n);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey NewKey() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

// Signs the 32 raw bytes of data's SHA-256, not data itself and not the hex text. The 64-byte
// signature becomes 88 base64 characters and a line feed.
std::string SignWith(EVP_PKEY* key, const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing, so the digest type must be null here, and the signature is made
  // in one EVP_DigestSign call without update steps.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig, &len, md, n);
  EVP_MD_CTX_free(ctx);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len)) + "\n";
}

}  // namespace

// Only own's public half is written to the key folder. stranger signs correctly formed signatures
// that no key in that folder verifies.
struct FakeUpdateServer::Keys {
  Pkey own = NewKey();
  Pkey stranger = NewKey();
};

std::string Md5Hex(const std::string& data) { return DigestHex(data, EVP_md5()); }
std::string Sha256Hex(const std::string& data) { return DigestHex(data, EVP_sha256()); }

FakeUpdateServer::FakeUpdateServer() : keys_(std::make_unique<Keys>()) {
  char tmpl[] = "/tmp/zivarar-update-keys-XXXXXX";
  if (const char* d = ::mkdtemp(tmpl)) keys_dir_ = d;
  if (FILE* f = std::fopen((keys_dir_ + "/test-release.pem").c_str(), "w")) {
    PEM_write_PUBKEY(f, keys_->own.get());
    std::fclose(f);
  }
  // Must come before the version file is set: its body contains url(), which needs the port chosen
  // here.
  Start();
  SetVersionFile(kOwnVersionPath, std::string(control::kVersion) + "\n" + url() + "/files/zivarar/none\n" +
                                      std::string(32, '0') + "\n");
}

FakeUpdateServer::~FakeUpdateServer() {
  Stop();
  std::error_code ec;
  if (!keys_dir_.empty()) std::filesystem::remove_all(keys_dir_, ec);
}

std::string FakeUpdateServer::Sign(const std::string& data) const { return SignWith(keys_->own.get(), data); }

std::string FakeUpdateServer::RouteSignature(const std::string& path, const std::string& content) {
  std::string served = content;
  std::string sig;
  switch (signed_) {
    case Signed::kValid: sig = Sign(content); break;
    case Signed::kMissing: break;
    case Signed::kUnknownKey: sig = SignWith(keys_->stranger.get(), content); break;
    case Signed::kTampered:
      // Signs the original but hands back longer bytes. The caller must serve and digest the
      // returned text, so that the digest matches and only the signature check can fail.
      sig = Sign(content);
      served = content + "\n# changed after signing\n";
      break;
    case Signed::kOtherFile: sig = Sign(content + "another file"); break;
    case Signed::kGarbage: sig = "this is no signature\n"; break;
  }
  // An explicit 404 also replaces a signature routed by an earlier publication at the same path.
  if (signed_ == Signed::kMissing) {
    Route("GET", path + ".sig", [](const RecordedRequest&) { return Reply{404, "not found", "text/plain"}; });
  } else {
    Route("GET", path + ".sig", [sig](const RecordedRequest&) { return Reply{200, sig, "text/plain"}; });
  }
  return served;
}

void FakeUpdateServer::SetVersionFile(const std::string& versionPath, const std::string& body, int status) {
  Route("GET", versionPath, [body, status](const RecordedRequest&) { return Reply{status, body, "text/plain"}; });
}

void FakeUpdateServer::Publish(const std::string& versionPath, const std::string& version, const std::string& name,
                               const std::string& program, bool sha256, Serve how, const std::string& extraLines) {
  const std::string path = "/files/" + name + "/" + version;
  const std::string served = RouteSignature(path, program);
  std::string digest = sha256 ? Sha256Hex(served) : Md5Hex(served);
  // One extra byte gives a digest of the right form and length that does not match the served
  // program.
  if (how == Serve::kWrongDigest) digest = sha256 ? Sha256Hex(served + "x") : Md5Hex(served + "x");
  SetVersionFile(versionPath, version + "\n" + url() + path + "\n" + digest + "\n" + extraLines);
  auto body = std::make_shared<const std::string>(served);
  Route("GET", path, [body, how](const RecordedRequest&) {
    Reply r{200, "", "application/octet-stream"};
    r.stream = body;
    // Half of the announced length is sent: a 1000-byte program stops after 500. kCut then closes
    // the connection, while kStall leaves it open.
    if (how == Serve::kCut || how == Serve::kStall) r.cut_at = body->size() / 2;
    r.stall = how == Serve::kStall;
    return r;
  });
}

void FakeUpdateServer::SetStartScript(const std::string& text) {
  const std::string served = RouteSignature(kStartScriptPath, text);
  Route("GET", kStartScriptPath, [served](const RecordedRequest&) { return Reply{200, served, "text/x-shellscript"}; });
}

size_t FakeUpdateServer::ProgramRequests() const {
  size_t n = 0;
  for (const auto& r : Requests()) {
    // The size test keeps the subtraction from wrapping on short paths. "/files/a/2.0" is counted,
    // "/files/a/2.0.sig" is not.
    const bool sig = r.path.size() > 4 && r.path.compare(r.path.size() - 4, 4, ".sig") == 0;
    if (r.path.rfind("/files/", 0) == 0 && !sig) ++n;
  }
  return n;
}

}  // namespace zivarar::sim
