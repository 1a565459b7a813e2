#include "common/exec.h"

#include <gtest/gtest.h>

namespace zivarar {
namespace {

TEST(RunCommand, OutcomesOfAProgram) {
  struct Case {
    std::vector<std::string> argv;
    const char* out;    // expected standard output when it succeeds
    const char* error;  // expected error text, nullptr for success
  };
  const Case cases[] = {
      {{"printf", "%s|", "a b", "$(id)", ";ls"}, "a b|$(id)|;ls|", nullptr},
      {{"sh", "-c", "exit 3"}, "", "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, "", "signal: 9"},
      {{"zivarar-no-such-program"}, "", "exec: \"zivarar-no-such-program\": executable file not found in $PATH"},
      {{}, "", "exec: no command"},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(c.argv);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << CommandLine(c.argv) << ": " << r.error().text();
      EXPECT_EQ(r->out, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << CommandLine(c.argv);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_EQ(CommandLine({"sudo", "systemctl", "start", "nfc.service"}), "sudo systemctl start nfc.service");
}

}  // namespace
}  // namespace zivarar
