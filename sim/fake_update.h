// A fake update server on 127.0.0.1: the version files of the controller, the display
// application and the companion program, their program files, and the display
// application's start script. A program can be served whole, cut short (the connection
// closes before the announced length), stalled (part of it, then nothing), or named in
// its version file with a wrong digest. Every program and the start script come with a
// detached signature at their path + ".sig" (base64 of Ed25519 over the file's SHA-256),
// made with a key the server makes for itself; its public key lies in KeysDir(), which
// only tests and the virtual lane trust. A signature can be left out or spoilt.
#pragma once

#include <memory>
#include <string>

#include "fake_http.h"

namespace zivarar::sim {

// The paths the controller asks for by default.
inline constexpr const char* kOwnVersionPath = "/ota-update/vorel-zivarar/version.txt";
inline constexpr const char* kService2VersionPath = "/ota-update/vorel-zivarar/version_service2.txt";
inline constexpr const char* kFrontendVersionPath = "/ota-update/vorel-frontend/version.txt";
inline constexpr const char* kStartScriptPath = "/vorel-frontend/2.0.0/start.sh";

enum class Serve { kWhole, kCut, kStall, kWrongDigest };

// The signature served with what is published next.
enum class Signed {
  kValid,       // by the server's key
  kMissing,     // no .sig (404)
  kUnknownKey,  // by a key nobody trusts
  kTampered,    // the file (and its digest in the version file) changed after signing
  kOtherFile,   // a valid signature of another file
  kGarbage,     // not a signature at all
};
// Every way of signing that a lane must refuse.
inline constexpr Signed kRefusedSignatures[] = {Signed::kMissing, Signed::kUnknownKey, Signed::kTampered,
                                               Signed::kOtherFile, Signed::kGarbage};

std::string Md5Hex(const std::string& data);
std::string Sha256Hex(const std::string& data);

class FakeUpdateServer : public FakeHttpServer {
 public:
  // Starts with the controller's own version file naming this build (up to date) and no
  // other file.
  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  // The folder with the server's public key (PEM), for ZIVARAR_UPDATE_KEYS.
  const std::string& KeysDir() const { return keys_dir_; }
  // How what is published from now on is signed (kValid until set).
  void SetSigned(Signed s) { signed_ = s; }
  // The base64 signature text of data by the server's key.
  std::string Sign(const std::string& data) const;

  // Publishes a version file at versionPath naming version and a program at
  // /files/<name>/<version>, digest (MD5, or SHA-256 when sha256) of program; how tells
  // how the program is served. extraLines are appended after the three lines.
  void Publish(const std::string& versionPath, const std::string& version, const std::string& name,
               const std::string& program, bool sha256, Serve how = Serve::kWhole,
               const std::string& extraLines = "");
  void PublishOwn(const std::string& version, const std::string& program, Serve how = Serve::kWhole) {
    Publish(kOwnVersionPath, version, "zivarar", program, false, how);
  }
  // The version file body as is (any status).
  void SetVersionFile(const std::string& versionPath, const std::string& body, int status = 200);
  void SetStartScript(const std::string& text);

  // Requests for program files so far.
  size_t ProgramRequests() const;

 private:
  struct Keys;
  // Serves path's signature of content as signed_ says; returns the content to serve.
  std::string RouteSignature(const std::string& path, const std::string& content);

  std::unique_ptr<Keys> keys_;
  std::string keys_dir_;
  Signed signed_ = Signed::kValid;
};

}  // namespace zivarar::sim
