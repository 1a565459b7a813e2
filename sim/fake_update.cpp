/*
 * Scripts the HTTP base into an update server by setting GET routes for version files, programs
 * and the start script. Publishing writes a version file of version, program URL and digest lines,
 * and routes the program's path to a shared copy of its bytes. Faults are built into these
 * answers: a wrong digest in the version file, or a transfer that ends or stalls halfway.
 */
#include "fake_update.h"

#include <openssl/evp.h>

#include "base/version.h"

namespace zivarar::sim {

namespace {

// Writes the high half of each byte first, so 0x3f gives "3f"; MD5 gives 32 characters and SHA-256
// gives 64.
std::string DigestHex(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

}  // namespace

std::string Md5Hex(const std::string& data) { return DigestHex(data, EVP_md5()); }
std::string Sha256Hex(const std::string& data) { return DigestHex(data, EVP_sha256()); }

FakeUpdateServer::FakeUpdateServer() {
  // Must come first: url() in the version file needs the port that Start binds.
  Start();
  SetVersionFile(kOwnVersionPath, std::string(control::kVersion) + "\n" + url() + "/files/zivarar/none\n" +
                                      std::string(32, '0') + "\n");
}

// Setting the same path again replaces the earlier answer.
void FakeUpdateServer::SetVersionFile(const std::string& versionPath, const std::string& body, int status) {
  Route("GET", versionPath, [body, status](const RecordedRequest&) { return Reply{status, body, "text/plain"}; });
}

void FakeUpdateServer::Publish(const std::string& versionPath, const std::string& version, const std::string& name,
                               const std::string& program, bool sha256, Serve how, const std::string& extraLines) {
  const std::string path = "/files/" + name + "/" + version;
  std::string digest = sha256 ? Sha256Hex(program) : Md5Hex(program);
  // The digest of slightly different data has the right length and form, so only a comparison with
  // the program shows the mismatch.
  if (how == Serve::kWrongDigest) digest = sha256 ? Sha256Hex(program + "x") : Md5Hex(program + "x");
  SetVersionFile(versionPath, version + "\n" + url() + path + "\n" + digest + "\n" + extraLines);
  auto body = std::make_shared<const std::string>(program);
  Route("GET", path, [body, how](const RecordedRequest&) {
    Reply r{200, "", "application/octet-stream"};
    r.stream = body;
    // Half is rounded down: of 1001 bytes, 500 are sent while 1001 are announced.
    if (how == Serve::kCut || how == Serve::kStall) r.cut_at = body->size() / 2;
    r.stall = how == Serve::kStall;
    return r;
  });
}

void FakeUpdateServer::SetStartScript(const std::string& text) {
  Route("GET", kStartScriptPath, [text](const RecordedRequest&) { return Reply{200, text, "text/x-shellscript"}; });
}

size_t FakeUpdateServer::ProgramRequests() const {
  size_t n = 0;
  for (const auto& r : Requests()) {
    if (r.path.rfind("/files/", 0) == 0) ++n;
  }
  return n;
}

}  // namespace zivarar::sim
