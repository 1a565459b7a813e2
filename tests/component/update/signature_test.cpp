// The update keyring and the detached signatures it checks.
#include "update/signature.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "fake_update.h"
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
