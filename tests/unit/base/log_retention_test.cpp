// Bounded log folders: which files go (age, then total size, oldest first; never the
// files this process writes), and a pass over a folder of dated files.
#include "base/log_retention.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/console_capture.h"

namespace zivarar::logger {
namespace {

using namespace std::chrono_literals;
using zivarar::testing::ConsoleCapture;
using zivarar::testing::TempDir;

constexpr uint64_t kMiB = 1 << 20;

TEST(LogRetentionPlan, AgeThenSizeOldestFirstNeverTheOpenFiles) {
  const TimePoint now = Clock::now();
  // Ages are taken from the one now that is also passed to the plan, so no stamp drifts against
  // the bounds.
  auto daysAgo = [&](int d) { return now - std::chrono::hours(24) * d; };
  const std::vector<LogFileInfo> files = {
      {"f/a", 10 * kMiB, daysAgo(120)}, {"f/b", 10 * kMiB, daysAgo(95)}, {"f/c", 10 * kMiB, daysAgo(60)},
      {"f/d", 10 * kMiB, daysAgo(30)},  {"f/e", 10 * kMiB, daysAgo(1)},
  };
  // The five files hold 50 MiB. With a 25 MiB bound, removing a and b leaves 30, still too much,
  // so c goes too and 20 remain. With both bounds, age takes a (120 days), 40 MiB are left against
  // 35, and size then takes b. When f/a is open its 10 MiB still count, so b, c and d must go to
  // get down to 20. A bound of 0 is off.
  struct Case {
    const char* name;
    RetentionLimits limits;
    std::set<std::string> open;
    std::vector<std::string> removed;
  } cases[] = {
      {"within both bounds", {365, 100 * kMiB}, {}, {}},
      {"older than 90 days", {90, 100 * kMiB}, {}, {"f/a", "f/b"}},
      {"over 25 MiB: oldest until the rest fit", {365, 25 * kMiB}, {}, {"f/a", "f/b", "f/c"}},
      {"both bounds", {100, 35 * kMiB}, {}, {"f/a", "f/b"}},
      {"the open file counts but stays", {365, 25 * kMiB}, {"f/a"}, {"f/b", "f/c", "f/d"}},
      {"bounds off", {0, 0}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    RetentionLimits limits = c.limits;
    // With the earliest true stamp three years back, every stamp here counts as a real age and the
    // table tests the two bounds alone.
    limits.earliestTrueStamp = daysAgo(3 * 365);  // built long before these files
    for (const auto& f : PlanLogRemoval(files, c.open, now, limits)) got.push_back(f.path);
    EXPECT_EQ(got, c.removed) << c.name;
  }
}

TEST(LogRetentionPlan, AStampTheClockCouldNotHaveMadeIsNoAge) {
  // Written while the board's clock was wrong: before this build (booted in 2019) or
  // after now (the clock was stepped back since). Neither is removed for its age; the
  // size bound still takes them, oldest stamp first.
  const TimePoint now = Clock::now();
  // The build lies between f/old (100 days) and f/new (2 days), so f/old's stamp is older than the
  // program that would have written it.
  const TimePoint built = now - std::chrono::hours(24) * 30;
  auto daysAgo = [&](int d) { return now - std::chrono::hours(24) * d; };
  const std::vector<LogFileInfo> files = {
      {"f/booted-2019", 1 * kMiB, daysAgo(7 * 365)}, {"f/old", 1 * kMiB, daysAgo(100)},
      {"f/new", 1 * kMiB, daysAgo(2)},                {"f/future", 1 * kMiB, now + std::chrono::hours(24) * 400},
  };
  // The size bound is 0 here, so only age could remove a file.
  RetentionLimits age{90, 0, built};
  std::vector<std::string> got;
  for (const auto& f : PlanLogRemoval(files, {}, now, age)) got.push_back(f.path);
  EXPECT_EQ(got, std::vector<std::string>{}) << "f/old predates the build: its stamp is no proof of age either";

  // With a build one year old, f/old's 100 days fall between the build and now and exceed 90, so
  // it goes. The stamp of seven years ago is still before the build and the future one still after
  // now, so both stay.
  RetentionLimits olderBuild{90, 0, now - std::chrono::hours(24) * 365};
  got.clear();
  for (const auto& f : PlanLogRemoval(files, {}, now, olderBuild)) got.push_back(f.path);
  EXPECT_EQ(got, std::vector<std::string>{"f/old"});

  // Four files of 1 MiB against a bound of 2 MiB: two must go. Order is by stamp even where the
  // stamp is no proof of age, so the future one comes last.
  RetentionLimits size{90, 2 * kMiB, built};
  got.clear();
  for (const auto& f : PlanLogRemoval(files, {}, now, size)) got.push_back(f.path);
  EXPECT_EQ(got, (std::vector<std::string>{"f/booted-2019", "f/old"}));
}

TEST(LogRetentionPass, RemovesTheOldestDatedFilesOfTheLogFoldersOnly) {
  ConsoleCapture console;
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.File("log_files"));
  fs::create_directories(dir.File("log_STI"));
  fs::create_directories(dir.File("log_deduct"));
  const auto now = fs::file_time_type::clock::now();
  // The stamp is set back after the write, because writing would set it to the present again.
  auto dated = [&](const std::string& name, int daysAgo, size_t bytes) {
    dir.Write(name, std::string(bytes, 'x'));
    fs::last_write_time(dir.File(name), now - std::chrono::hours(24) * daysAgo);
  };
  dated("log_files/2019-12-31:G01.txt", 7 * 365, 1000);  // written before the clock was set
  dated("log_files/2026-01-01:G01.txt", 200, 1000);
  dated("log_files/2026-09-01:G01.txt", 100, 1000);
  dated("log_STI/2026-09-02:G01.txt", 99, 1000);
  dated("log_files/2026-12-01:G01.txt", 10, 1000);
  dated("log_STI/2026-12-02:G01.txt", 9, 1000);
  dated("log_deduct/2026-01-01:G01.csv", 200, 1000);  // settlement rows are no log
  dated("log_failed_transaction.csv", 200, 1000);

  LoggerSync log("MAIN", false);
  // The build counts as one year old, so stamps of 200, 100 and 99 days are believed and the one
  // of seven years is not. The size bound is off.
  const RetentionLimits age{90, 0, Clock::now() - std::chrono::hours(24) * 365};
  // Only these two folders are handed over; log_deduct and the CSV beside them are old enough to
  // go but must stay untouched.
  PruneLogFolders({dir.File("log_files"), dir.File("log_STI")}, age, log, Clock::now());
  EXPECT_TRUE(fs::exists(dir.File("log_files/2019-12-31:G01.txt")));
  EXPECT_FALSE(fs::exists(dir.File("log_files/2026-01-01:G01.txt")));
  EXPECT_FALSE(fs::exists(dir.File("log_files/2026-09-01:G01.txt")));
  EXPECT_FALSE(fs::exists(dir.File("log_STI/2026-09-02:G01.txt")));
  EXPECT_TRUE(fs::exists(dir.File("log_files/2026-12-01:G01.txt")));
  EXPECT_TRUE(fs::exists(dir.File("log_STI/2026-12-02:G01.txt")));
  EXPECT_TRUE(fs::exists(dir.File("log_deduct/2026-01-01:G01.csv")));
  EXPECT_TRUE(fs::exists(dir.File("log_failed_transaction.csv")));
  // Three files of 1000 bytes are about 0.003 MiB, which prints as 0.0. The oldest removed file is
  // named first.
  EXPECT_EQ(console.LinesWith("log folders: removed 3 files (0.0 MiB): " + dir.File("log_files/2026-01-01:G01.txt")).size(),
            1u)
      << console.Text();

  // Size: the file this process writes stays, the oldest other goes.
  LoggerSync writer("CONTROL", false);
  // The pass is not told about this file by its caller; its size must still count toward the
  // total.
  writer.SetWriteFilesEnable(dir.File("log_files"), "G01");
  writer.Info(std::string(2500, 'y'));
  // The bound covers both folders together. Three dated files of 1000 bytes and at least 2500 from
  // the writer exceed 4000; dropping the 2019 file leaves at least 4500, so the file of 10 days
  // goes as well and the one of 9 days stays.
  PruneLogFolders({dir.File("log_files"), dir.File("log_STI")}, {0, 4000}, log, Clock::now());
  EXPECT_FALSE(fs::exists(dir.File("log_files/2019-12-31:G01.txt")));
  EXPECT_FALSE(fs::exists(dir.File("log_files/2026-12-01:G01.txt")));
  EXPECT_TRUE(fs::exists(dir.File("log_STI/2026-12-02:G01.txt")));
  EXPECT_TRUE(fs::exists(dir.File("log_files/" + writer.fileName())));
  // The first pass already brought the total under the bound, so a second one with the same limits
  // finds no work.
  PruneLogFolders({dir.File("log_files"), dir.File("log_STI")}, {0, 4000}, log, Clock::now());
  EXPECT_TRUE(console.Contains("log folders: nothing to remove"));
}

}  // namespace
}  // namespace zivarar::logger
