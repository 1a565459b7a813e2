#include "base/exec.h"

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

TEST(RunCommand, LimitsOnOutputAndTime) {
  using namespace std::chrono_literals;
  const RunLimits limits{1000, 2s};
  // Endless output: cut at the limit, the program ended, the run successful.
  auto flood = RunCommand({"yes", "line"}, true, limits);
  ASSERT_TRUE(flood.ok()) << flood.error().text();
  EXPECT_TRUE(flood->truncated);
  EXPECT_EQ(flood->out.size(), 1000u);
  // A program that never ends is killed at the time limit, with or without output.
  for (bool capture : {true, false}) {
    auto hang = RunCommand({"sleep", "30"}, capture, RunLimits{0, 200ms});
    ASSERT_FALSE(hang.ok());
    EXPECT_EQ(hang.error().text(), "timed out after 200 ms");
  }
  // Within the limits nothing changes.
  auto small = RunCommand({"printf", "ok"}, true, limits);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->out, "ok");
  EXPECT_FALSE(small->truncated);
  auto failed = RunCommand({"sh", "-c", "echo x; exit 2"}, true, limits);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "exit status 2");
}

}  // namespace
}  // namespace zivarar
