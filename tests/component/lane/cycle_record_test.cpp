// The executor's record of the field events: a line keeps every input the machine took,
// the file keeps to its bound, and the replay tool reproduces what the lane answered
// (and marks where the machine now answers otherwise).
#include "lane/cycle_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/exec.h"
#include "lane/events.h"
#include "support/flow_rig.h"
#include "support/temp_dir.h"

namespace zivarar::control {
namespace {

using testing::FlowRig;
using testing::TempDir;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CycleRecord, ALineKeepsEverythingTheMachineTook) {
  CycleInput in;
  in.event = CycleEvent::kLprDelayOver;
  in.guard = CycleGuard::kLoop1Fall;
  in.epoch = 7;
  in.seenMs = 123456789;
  in.facts = {true, true, true, false, true, true, "lo\"ck\t\xff", "opening", 250};
  CycleAction a;
  a.kind = CycleAction::Kind::kRun;
  a.work = CycleWork::kStartCycle;
  a.ends = true;
  const std::string line = CycleLine(in, {a});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto back = ParseCycleLine(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->in.event, in.event);
  EXPECT_EQ(back->in.guard, in.guard);
  EXPECT_EQ(back->in.epoch, 7u);
  EXPECT_EQ(back->in.seenMs, 123456789);
  const CycleFacts& f = back->in.facts;
  EXPECT_TRUE(f.holdUntilClosed && f.barrierDown && f.loop1Occupied && !f.lprChecked && f.transactionSuccess &&
              f.lprStarted);
  EXPECT_EQ(f.lockState, "lo\"ck\t\xEF\xBF\xBD") << "a byte that is not UTF-8 is replaced, the line stays whole";
  EXPECT_EQ(f.gatePosition, "opening");
  EXPECT_EQ(f.checkLprDelayMs, 250);
  EXPECT_EQ(back->actions, std::vector<std::string>{"run:start-cycle+"});
  for (const char* bad : {"", "{", "[]", R"({"event":"nope"})", R"({"event":"loop1_fall"})", kStartLine}) {
    EXPECT_FALSE(ParseCycleLine(bad)) << bad;
  }
}

TEST(CycleRecord, TheFileKeepsToItsBound) {
  TempDir dir;
  const std::string path = dir.File("cycle_events.jsonl");
  CycleInput in;
  in.event = CycleEvent::kLoop2Fall;
  const size_t lineBytes = CycleLine(in, {}).size() + 1;
  {
    CycleRecord record(path, 10 * lineBytes);
    for (int i = 0; i < 35; ++i) record.Add(in, {});
  }
  EXPECT_LE(std::filesystem::file_size(path), 10 * lineBytes);
  EXPECT_LE(std::filesystem::file_size(path + ".1"), 10 * lineBytes);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  // A new run appends its start line.
  { CycleRecord again(path, 10 * lineBytes); }
  EXPECT_EQ(Lines(path).back(), kStartLine);
}

// The lane records what its executor took; the tool replays it as answered, and a line
// whose recorded actions the machine would not answer is marked and fails the replay.
TEST(CycleRecord, TheReplayReproducesTheLanesAnswers) {
  TempDir dir;
  const std::string path = dir.File("cycle_events.jsonl");
  {
    FlowRig r("in");
    r.c().cycleRecord = std::make_unique<CycleRecord>(path, kCycleRecordBytes);
    r.c().flag.SetGateLockState("lock");
    r.SetLoop1(true);
    loop1FallHandler(r.c());
    loop2FallHandler(r.c());
    loop2RiseHandler(r.c());
    limitDownRiseHandler(r.c());
    ASSERT_TRUE(r.c().executor.WaitIdle(std::chrono::seconds(10)));
  }
  const std::vector<std::string> lines = Lines(path);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], kStartLine);
  const std::string tool = ZIVARAR_BUILD_DIR "/zivarar-cycle-replay";
  auto replay = RunCommand({tool, path}, true, std::chrono::seconds(30));
  ASSERT_TRUE(replay.ok()) << replay.error().text();
  EXPECT_NE(replay->out.find("loop2_fall -> track:4"), std::string::npos) << replay->out;
  EXPECT_NE(replay->out.find("loop2_rise -> track:5 | clear-ticket | W:gate in lock state"), std::string::npos);
  EXPECT_NE(replay->out.find(", 0 answered otherwise"), std::string::npos);

  // The same record with one answer changed, as a machine of another version would have.
  std::ofstream(dir.File("changed.jsonl")) << [&] {
    std::string all;
    for (std::string l : lines) {
      if (auto at = l.find("\"track:4\""); at != std::string::npos) l.replace(at, 9, "\"track:9\"");
      all += l + "\n";
    }
    return all;
  }();
  auto changed = RunCommand({tool, dir.File("changed.jsonl")}, true, std::chrono::seconds(30));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text(), "exit status 1");
  EXPECT_FALSE(RunCommand({tool, dir.File("missing.jsonl")}, true, std::chrono::seconds(30)).ok());
}

}  // namespace
}  // namespace zivarar::control
