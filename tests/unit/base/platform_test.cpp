/*
 * Checks that each environment variable fills its own field of the platform description, and that
 * code asking for the current platform gets the description installed for it, not the environment.
 */
#include "base/platform.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/scoped_platform.h"

namespace zivarar {
namespace {

TEST(Platform, FromEnvironmentReadsEachSeamAndLeavesTheRestReal) {
  struct Case {
    const char* variable;
    // A pointer to the member lets the inner loop compare all five fields, so a variable wired to
    // the wrong one shows up.
    std::string Platform::*field;
  } cases[] = {
      {"ZIVARAR_GPIO_MEM", &Platform::gpioMemFile},
      {"ZIVARAR_USB_SIM", &Platform::usbSimDir},
      {"ZIVARAR_UPDATE_BASE_URL", &Platform::updateBaseUrl},
      {"ZIVARAR_CONNECTIVITY_URL", &Platform::connectivityUrl},
      {"ZIVARAR_STUN_SERVER", &Platform::stunServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    testing::ScopedEnv env(c.variable, "/somewhere/else");
    const Platform p = Platform::FromEnvironment();
    for (const auto& other : cases) {
      EXPECT_EQ(p.*other.field, other.field == c.field ? "/somewhere/else" : "") << other.variable;
    }
  }
}

TEST(Platform, TheProcessReadsTheDescriptionItWasHandedNotTheEnvironment) {
  testing::ScopedEnv env("ZIVARAR_USB_SIM", "/from/the/environment");
  {
    testing::ScopedPlatform platform([](Platform& p) { p.usbSimDir = "/handed/down"; });
    EXPECT_EQ(CurrentPlatform().usbSimDir, "/handed/down");
  }
  // The variable is still set here, yet the field is empty again once the installed description is
  // gone.
  EXPECT_EQ(CurrentPlatform().usbSimDir, "");
}

}  // namespace
}  // namespace zivarar
