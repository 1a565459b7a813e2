#include "common/exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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

// A program that does not end in time is stopped with its children, and the call returns.
TEST(RunCommand, TimeLimitStopsTheProgramAndItsChildren) {
  char tmpl[] = "/tmp/zvexecXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string pidfile = std::string(tmpl) + "/child.pid";
  auto r = RunCommand({"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; wait"}, false, std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "timed out after 300 ms");
  std::ifstream f(pidfile);
  pid_t child = 0;
  f >> child;
  ASSERT_GT(child, 0);
  // The grandchild went with the group (a zombie until someone reaps it counts as gone).
  auto alive = [child] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive());
  std::filesystem::remove_all(tmpl);

  // Programs that end in time are not affected by the limit.
  auto quick = RunCommand({"printf", "ok"}, true, std::chrono::milliseconds(5000));
  ASSERT_TRUE(quick.ok()) << quick.error().text();
  EXPECT_EQ(quick->out, "ok");
  EXPECT_EQ(RunCommand({"sh", "-c", "exit 4"}, false, std::chrono::milliseconds(5000)).error().text(),
            "exit status 4");
}

}  // namespace
}  // namespace zivarar
