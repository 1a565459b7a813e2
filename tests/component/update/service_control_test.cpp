// System services through "sudo systemctl": run without a shell, and never waited on for
// longer than their time limit.
#include "update/service_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zivarar::control {
namespace {

using zivarar::testing::LogCapture;
using zivarar::testing::TempDir;

// A fake sudo first on PATH for the length of a test.
class FakeSudo {
 public:
  explicit FakeSudo(const std::string& script) : path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string file = dir_.File("sudo");
    std::ofstream(file) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path() + ":" + path_).c_str(), 1);
  }
  ~FakeSudo() { ::setenv("PATH", path_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string path_;
};

TEST(ServiceControl, HangingCallIsStoppedAndLoggedNamingTheUnit) {
  LogCapture logs;
  FakeSudo sudo("exec sleep 30\n");
  Error err = ServiceControl("start", "nfc.service", std::chrono::milliseconds(300));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "timed out after 300 ms");
  EXPECT_TRUE(logs.Has("nfc.service: sudo systemctl start nfc.service did not end within 300 ms and was stopped"))
      << logs.All();
}

TEST(ServiceControl, OutcomeOfACallThatEnds) {
  LogCapture logs;
  {
    FakeSudo sudo("exit 0\n");
    EXPECT_FALSE(ServiceControl("start", "nfc.service"));
  }
  {
    FakeSudo sudo("exit 5\n");
    EXPECT_EQ(ServiceControl("start", "nfc.service").text(), "exit status 5");
  }
  EXPECT_FALSE(logs.Has("did not end"));
}

}  // namespace
}  // namespace zivarar::control
