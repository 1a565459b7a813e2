// System services through "systemctl": run without a shell (nor sudo), never waited on
// for longer than their time limit, and their state read from what systemctl prints.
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

// A fake systemctl first on PATH for the length of a test.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const std::string& script) : path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string file = dir_.File("systemctl");
    std::ofstream(file) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path() + ":" + path_).c_str(), 1);
  }
  ~FakeSystemctl() { ::setenv("PATH", path_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string path_;
};

TEST(ServiceControl, HangingCallIsStoppedAndLoggedNamingTheUnit) {
  LogCapture logs;
  FakeSystemctl systemctl("exec sleep 30\n");
  Error err = ServiceControl("start", "nfc.service", std::chrono::milliseconds(300));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "timed out after 300 ms");
  EXPECT_TRUE(logs.Has("nfc.service: systemctl start nfc.service did not end within 300 ms and was stopped"))
      << logs.All();
}

TEST(ServiceControl, OutcomeOfACallThatEnds) {
  LogCapture logs;
  {
    FakeSystemctl systemctl("exit 0\n");
    EXPECT_FALSE(ServiceControl("start", "nfc.service"));
  }
  {
    FakeSystemctl systemctl("exit 5\n");
    EXPECT_EQ(ServiceControl("start", "nfc.service").text(), "exit status 5");
  }
  EXPECT_FALSE(logs.Has("did not end"));
}

// Only the exact word counts: "enabled-runtime", "static" or a failed query are not a
// unit that starts at boot, and "active" is not "activating".
TEST(ServiceControl, StateIsTheWordSystemctlPrints) {
  struct Case {
    const char* script;
    bool enabled;
    bool active;
  };
  const Case cases[] = {
      {"echo enabled\n", true, false},         {"echo ' enabled '\n", true, false},
      {"echo enabled-runtime\n", false, false}, {"echo static\n", false, false},
      {"echo enabled; exit 1\n", false, false}, {"echo active\n", false, true},
      {"echo activating; exit 3\n", false, false},
  };
  for (const Case& c : cases) {
    FakeSystemctl systemctl(c.script);
    EXPECT_EQ(IsServiceEnabled("frontend.service", false), c.enabled) << c.script;
    EXPECT_EQ(IsServiceActive("frontend.service", false), c.active) << c.script;
  }
}

}  // namespace
}  // namespace zivarar::control
