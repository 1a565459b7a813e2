// The alert rules shipped in the package: promtool accepts them and their unit tests
// (tests/package/zivarar-alerts-test.yml) pass.
#include <gtest/gtest.h>

#include "support/promtool.h"

namespace zivarar {
namespace {

// Runs promtool twice, first on the rule file alone and then on the unit tests written for it;
// without promtool the test is skipped, not failed.
TEST(AlertRules, PromtoolChecksAndUnitTestsPass) {
  const auto promtool = testing::FindPromtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/install-deps.sh)";
  const std::string src = ZIVARAR_SOURCE_DIR;

  // The file name is relative, so the packaging directory goes along as the last argument.
  testing::PromtoolRun check = testing::RunPromtool(*promtool, {"check", "rules", "zivarar-alerts.yml"},
                                                    src + "/packaging");
  // The tool's output is attached to each check, so a failure shows what promtool reported.
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("SUCCESS"), std::string::npos) << check.output;

  testing::PromtoolRun unit = testing::RunPromtool(*promtool, {"test", "rules", "zivarar-alerts-test.yml"},
                                                   src + "/tests/package");
  EXPECT_EQ(unit.status, 0) << unit.output;
  EXPECT_NE(unit.output.find("SUCCESS"), std::string::npos) << unit.output;
}

}  // namespace
}  // namespace zivarar
