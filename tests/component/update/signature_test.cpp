// The update keyring and the detached signatures it checks.
#include "update/signature.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/exec.h"
#include "fake_update.h"
#include "update/download.h"
#include "support/temp_dir.h"

namespace zivarar::control {
namespace {

std::string Sha256(const std::string& data) {
  std::string raw;
  const std::string hex = sim::Sha256Hex(data);
  for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

TEST(UpdateSignature, DecodesRawOrBase64AndRefusesTheRest) {
  const std::string raw(64, '\x5a');
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {raw, true},
      {Base64Encode(raw), true},
      {"  " + Base64Encode(raw) + "\r\n", true},
      {Base64Encode(std::string(63, 'x')), false},  // one byte short
      {"not base64 at all!", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto sig = DecodeSignature(c.body);
    EXPECT_EQ(sig.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*sig, raw);
    } else {
      EXPECT_EQ(sig.error().text(), "signature malformed");
    }
  }
}

TEST(UpdateSignature, KeyringTakesEd25519KeysAndNamesWhatItSkips) {
  sim::FakeUpdateServer server;
  testing::TempDir dir;
  dir.Write("notes.txt", "not a key, and not a .pem either");
  dir.Write("broken.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  std::vector<std::string> problems;
  Keyring ring = Keyring::Load({true, dir.path(), {server.KeysDir() + "/test-release.pem"}}, &problems);
  ASSERT_EQ(ring.names().size(), 1u);
  EXPECT_EQ(ring.names()[0].rfind("test-release.pem (", 0), 0u) << ring.names()[0];
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "update key " + dir.File("broken.pem") + ": not an Ed25519 public key in PEM form");

  const std::string file = "#!/bin/sh\necho signed\n";
  auto sig = DecodeSignature(server.Sign(file));
  ASSERT_TRUE(sig.ok());
  EXPECT_FALSE(ring.Verify(Sha256(file), *sig));
  EXPECT_TRUE(ring.Verify(Sha256(file + " "), *sig));
  EXPECT_TRUE(Keyring::Load({true, dir.path(), {}}).empty());
}

// The release script's key and signature are what a lane takes: the signature of the
// file checks out against the script's public key, and not against another file.
TEST(UpdateSignature, TheReleaseScriptSignsWhatTheLaneVerifies) {
  testing::TempDir dir;
  const std::string script = std::string(ZIVARAR_SOURCE_DIR) + "/scripts/sign-release.sh";
  ASSERT_TRUE(RunCommand({"bash", script, "--new-key", dir.File("keys")}, true, std::chrono::seconds(30)).ok());
  dir.Write("zivarar_1.31.0", "#!/bin/sh\necho release\n");
  ASSERT_TRUE(RunCommand({"bash", script, "--key", dir.File("keys/release.pem"), dir.File("zivarar_1.31.0")}, true,
                         std::chrono::seconds(30))
                  .ok());
  Keyring ring = Keyring::Load({true, dir.File("keys"), {}});
  ASSERT_EQ(ring.names().size(), 1u) << "release.pub is the one key; release.pem is no public key";
  auto sig = DecodeSignature(dir.Read("zivarar_1.31.0.sig"));
  ASSERT_TRUE(sig.ok());
  auto digest = FileSha256(dir.File("zivarar_1.31.0"));
  ASSERT_TRUE(digest.ok());
  EXPECT_FALSE(ring.Verify(*digest, *sig));
  EXPECT_TRUE(ring.Verify(Sha256("another file"), *sig));
}

TEST(UpdateSignature, TrustFromConfigYaml) {
  config::Config cfg;
  EXPECT_TRUE(TrustOf(cfg).required);
  EXPECT_TRUE(TrustOf(cfg).keyFiles.empty());
  cfg.UpdateSignatures = "off";
  cfg.UpdateKeys = " /etc/zivarar/a.pem,/etc/zivarar/b.pem , ";
  const UpdateTrust t = TrustOf(cfg);
  EXPECT_FALSE(t.required);
  EXPECT_EQ(t.keyFiles, (std::vector<std::string>{"/etc/zivarar/a.pem", "/etc/zivarar/b.pem"}));
}

}  // namespace
}  // namespace zivarar::control
