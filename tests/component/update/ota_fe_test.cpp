// The display application's installer and update scheduler: fake systemctl and sudo on
// PATH, a fake update server on 127.0.0.1, temporary folders for the program and unit.
#include "update/ota_fe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/file_io.h"
#include "update/download.h"
#include "fake_update.h"
#include "update/signature.h"
#include "lane.h"
#include "support/console_capture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

using testing::ModeOf;

TEST(FEUnit, TextIsByteExact) {
  EXPECT_EQ(FEUnitText("/home/vorel/Programs/vorel-frontend/", "/home/vorel/Programs/vorel-frontend/start.sh"),
            "[Unit]\n\t\tDescription=Frontend service\n\t\tAfter=multi-user.target\n\t\t\n\t\t[Service]\n"
            "\t\tUser=vorel\n\t\tGroup=vorel\n\t\tWorkingDirectory=/home/vorel/Programs/vorel-frontend/\n"
            "\t\tExecStart=/home/vorel/Programs/vorel-frontend/start.sh\n\t\tRestart=always\n\t\tRestartSec=3\n"
            "\t\t\n\t\t[Install]\n\t\tWantedBy=multi-user.target");
  // The package ships this unit, so a controller running as vorel (who cannot write the
  // system unit folder) finds it in place; it must be the one the controller would write.
  auto shipped = ReadWholeFile(ZIVARAR_SOURCE_DIR "/packaging/frontend.service");
  // The packaged file is compared with the text built from the default paths, so a change to those
  // defaults or to the unit text also needs a change to packaging/frontend.service.
  ASSERT_TRUE(shipped.ok()) << shipped.error().text();
  EXPECT_EQ(*shipped, FEUnitText(FEServicePaths{}.binFilePath, FEServicePaths{}.binFilePath + "start.sh"));
}

TEST(FEVersionFile, Lines) {
  // Blanks and carriage returns around a line are dropped here, so " 2.1.0 \r" gives "2.1.0". The
  // parser of the controller's own version file keeps them.
  auto v = ParseFEVersion(" 2.1.0 \r\nhttp://h/fe\r\n" + std::string(64, 'a') + "\r\n" + std::string(64, 'b') + "\n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, "2.1.0");
  EXPECT_EQ(v->url, "http://h/fe");
  EXPECT_EQ(v->checksum, std::string(64, 'a'));
  EXPECT_EQ(v->startScriptChecksum, std::string(64, 'b'));
  // A fourth line that is not a digest leaves the script checksum empty and the file still parses.
  // Three lines are the minimum, and the two-line text below fails.
  EXPECT_EQ(ParseFEVersion("2.1.0\nhttp://h/fe\nabc\nnot a digest\n")->startScriptChecksum, "");
  auto short_file = ParseFEVersion("2.1.0\nhttp://h/fe");
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().text(), "version.txt does not have enough lines, expected at least 3");
}

TEST(FESchedule, DueStepsFollowTheLocalClockAndTheInstant) {
  // The last two text fields hold the schedule whose download or restart has already been done. A
  // value equal to the schedule under test suppresses that step and leaves the other one alone, as
  // the last EST5 row shows.
  struct Case {
    const char* tz;
    int h, mi;  // local time on 2030-01-01 (h < 0: the day before, at 24 + h)
    std::string downloaded, restarted;
    bool download, restart;
  } cases[] = {
      // East of UTC: the local clock's text decides.
      {"WIB-7", 1, 59, "", "", false, false},
      {"WIB-7", 2, 0, "", "", true, false},
      {"WIB-7", 2, 30, "", "", false, false},  // the minute has passed, the instant not yet
      {"WIB-7", 3, 0, "", "", false, true},
      {"WIB-7", 3, 0, "", "2030-01-01 03:00", false, false},
      // West of UTC: the instant comes first.
      {"EST5", -3, 1, "", "", true, false},
      {"EST5", -2, 1, "", "", true, true},
      {"EST5", -2, 1, "2030-01-01 03:00", "", false, true},
  };
  for (const auto& c : cases) {
    // The zone is set before the time is built, so that the case's hour and the check both use it.
    // The guard lives for one pass, so a zone does not leak into the next case.
    testing::ScopedEnv tz("TZ", c.tz);
    const auto now = c.h >= 0 ? testing::LocalTime(2030, 1, 1, c.h, c.mi, 0, 0)
                              : testing::LocalTime(2029, 12, 31, 24 + c.h, c.mi, 0, 0);
    // With a lead of 60 minutes the download falls due at 02:00 and the restart at 03:00. Each can
    // be reached by the local clock's minute or by the same text read as UTC. In WIB-7, 02:00
    // local matches the text, while 02:30 is still 19:30 UTC of the day before. In EST5, 21:01 on
    // 31 December is already 02:01 UTC, so the download is due, and 22:01 is 03:01 UTC, so both
    // are.
    FEScheduleDue due = FEScheduleCheck("2030-01-01 03:00", 60, now, c.downloaded, c.restarted);
    EXPECT_TRUE(due.valid);
    EXPECT_EQ(due.download, c.download) << c.tz << " " << c.h << ":" << c.mi;
    EXPECT_EQ(due.restart, c.restart) << c.tz << " " << c.h << ":" << c.mi;
  }
  // The schedule must have exactly the form date, blank, hour and minute. A missing time, added
  // seconds or free text make the result invalid.
  for (const char* bad : {"", "2030-01-01", "2030-01-01 03:00:00", "tomorrow"}) {
    EXPECT_FALSE(FEScheduleCheck(bad, 60, Clock::now(), "", "").valid) << bad;
  }
}

class FEFixture : public ::testing::Test {
 protected:
  // The folder's bin comes first in PATH, so systemctl and sudo resolve to the fakes before the
  // machine's own programs are looked at.
  FEFixture() : path_env("PATH", dir.path() + "/bin:" + std::string(std::getenv("PATH"))) {
    sim::WriteFakeSystemPrograms(dir.path(), {});
    std::filesystem::create_directories(dir.File("fe"));
    std::filesystem::create_directories(dir.File("unit"));
    server.SetStartScript("#!/bin/sh\nexec ./vorel-frontend\n");
  }

  std::unique_ptr<FEService> Service() {
    FEServicePaths paths;
    paths.binFilePath = dir.File("fe") + "/";
    paths.unitDir = dir.File("unit");
    paths.startScriptUrl = server.url() + sim::kStartScriptPath;
    paths.versionRecord = dir.File("version_zivarar.txt");
    FETiming t{20ms, 20ms, 10ms, 10ms, 1ms};
    api::DownloadLimits limits;
    // Bounds the stalled transfers: without a short limit each of those cases would hold the test
    // up for as long as the default allows.
    limits.stall_ms = 1000;
    return std::make_unique<FEService>(
        FEService::Deps{[this] {
                          // Counts each look at the loop, which lets a test wait for the restart
                          // task to have polled instead of trusting a sleep.
                          ++loopReads;
                          return loop1.load();
                        },
                        [this] {
                          api::Gate g;
                          // A time long past, so the first Tick finds both the download and the
                          // restart due.
                          g.OTAFESchedule = "2020-01-01 00:00";
                          g.OTAFEDownload = 60;
                          g.RestartFeDelay = 2;
                          return g;
                        },
                        [this] {
                          ++standby;
                          return Error();
                        }},
        paths, t, limits);
  }
  // Publishes version 2.1.0 and reads it back through getFEVersion, so the returned info has gone
  // through the real fetch and parse. The second argument decides how the program itself is
  // served, not the version file.
  FEVersionInfo Offer(const std::string& program, sim::Serve how = sim::Serve::kWhole) {
    server.Publish(sim::kFrontendVersionPath, "2.1.0", "vorel-frontend", program, true, how);
    auto info = getFEVersion(server.url() + sim::kFrontendVersionPath);
    EXPECT_TRUE(info.ok());
    return *info;
  }
  // Keeps the calls whose first word is systemctl. A command given through sudo is recorded twice,
  // once as sudo and once as the systemctl it runs, so it appears here without its prefix.
  Calls SystemCalls() const {
    Calls out;
    for (auto& c : sim::ReadProgramCalls(dir.path())) {
      if (c[0] == "systemctl") out.push_back(c);
    }
    return out;
  }
  // Tests the condition before looking at the deadline, so it is evaluated at least once even with
  // a zero timeout. Returns false once the time is up.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string Program() const { return dir.Read("fe/vorel-frontend"); }

  testing::TempDir dir;
  testing::ScopedEnv path_env;
  sim::FakeUpdateServer server;
  ScopedUpdateTrust trust{{true, server.KeysDir(), {}}};  // the server's own key
  std::atomic<bool> loop1{false};
  std::atomic<int> standby{0};
  std::atomic<int> loopReads{0};
  testing::LogCapture logs;
};

TEST_F(FEFixture, InstallsProgramStartScriptAndUnitThenStartsIt) {
  std::filesystem::remove(dir.File("fe"));  // a fresh board has no program folder yet
  auto fe = Service();
  fe->SetInstallation(Offer("frontend v2.1"));
  fe->Install();
  ASSERT_TRUE(logs.WaitFor("FE binary install: manless FE service installation success, routine closed", 10s))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(Program(), "frontend v2.1");
  EXPECT_EQ(ModeOf(dir.File("fe/vorel-frontend")), 0755u);
  EXPECT_EQ(dir.Read("fe/start.sh"), "#!/bin/sh\nexec ./vorel-frontend\n");
  EXPECT_EQ(ModeOf(dir.File("fe/start.sh")), 0755u);
  EXPECT_EQ(dir.Read("unit/frontend.service"), FEUnitText(dir.File("fe") + "/", dir.File("fe") + "/start.sh"));
  EXPECT_EQ(ModeOf(dir.File("unit/frontend.service")), 0644u);
  EXPECT_EQ(SystemCalls(), (Calls{{"systemctl", "is-active", "frontend.service"},
                                  {"systemctl", "is-active", "frontend.service"},
                                  {"systemctl", "daemon-reload"},
                                  {"systemctl", "is-enabled", "frontend.service"},
                                  {"systemctl", "enable", "frontend.service"},
                                  {"systemctl", "restart", "frontend.service"},
                                  {"systemctl", "is-active", "frontend.service"}}));
  // The system manager is asked directly (it checks the right itself), never through sudo.
  for (const auto& call : sim::ReadProgramCalls(dir.path())) EXPECT_NE(call[0], "sudo") << call[1];
  // Only the program and its start script are in the folder: no temporary file left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("fe")), {}), 2);
}

// A unit file that cannot be written is a fault the installer cannot go on from: it goes
// to the handler start-up gave (which ends the process there), and nothing is started.
TEST_F(FEFixture, UnitFileThatCannotBeWrittenGoesToTheFatalHandler) {
  // With a plain file in place of the folder, creating anything beneath it fails even for root,
  // whom a read-only folder would not stop.
  std::filesystem::remove_all(dir.File("unit"));
  dir.Write("unit", "a file where the unit folder should be");
  auto fe = Service();
  fe->SetInstallation(Offer("frontend v2.1"));
  std::mutex mu;
  std::vector<std::string> fatal;
  // The handler can run while the test is polling, so the list is guarded by the mutex. The poll
  // takes the lock inside its condition and gives it up between looks, which lets the handler in.
  fe->OnFatal([&](const Error& e) {
    std::lock_guard<std::mutex> lk(mu);
    fatal.push_back(e.text());
  });
  fe->Install();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !fatal.empty();
  })) << ::testing::PrintToString(logs.Lines());
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(fatal.size(), 1u);
  // Finding the text at position 0 is a prefix test. What follows the prefix is the cause of the
  // failure, which is left open here.
  EXPECT_EQ(fatal[0].rfind("FE binary install: create service failed: ", 0), 0u) << fatal[0];
  for (const auto& call : SystemCalls()) EXPECT_NE(call[1], "enable") << "a unit was enabled";
}

TEST_F(FEFixture, ExistingUnitFileIsNeverRewrittenAndARunningServiceIsLeftAlone) {
  dir.Write("unit/frontend.service", "site's own unit");
  auto fe = Service();
  // An existing unit counts as success: no error comes back, although nothing was written.
  ASSERT_FALSE(fe->createFEService());
  EXPECT_EQ(dir.Read("unit/frontend.service"), "site's own unit");

  // Rewriting the fakes with this name makes is-active report the service as running. Install then
  // stops at that query, which is why it needs no offered version here.
  sim::WriteFakeSystemPrograms(dir.path(), {"frontend.service"});
  fe->Install();
  EXPECT_TRUE(logs.WaitFor("FE binary install: Zivarar FE service is already installed, skip installation process", 10s));
  EXPECT_EQ(server.ProgramRequests(), 0u);
}

// The display application and its start script are installed only when signed.
TEST_F(FEFixture, OnlySignedFilesAreInstalled) {
  dir.Write("fe/vorel-frontend", "installed v2.0");
  dir.Write("fe/start.sh", "installed start script");
  for (sim::Signed how : sim::kRefusedSignatures) {
    server.SetSigned(how);
    auto fe = Service();
    fe->SetInstallation(Offer("frontend v2.1"));
    Error err = fe->downloadFEService("force");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "signature refused: the installed program is kept");
    EXPECT_EQ(Program(), "installed v2.0");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("fe")), {}), 2);
  }
  EXPECT_TRUE(logs.Has("update of vorel-frontend refused: signature not valid for key test-release.pem"));
  // A signed program with an unsigned start script: the program goes in, the script not.
  server.SetSigned(sim::Signed::kValid);
  auto fe = Service();
  fe->SetInstallation(Offer("frontend v2.1"));
  server.SetSigned(sim::Signed::kMissing);
  server.SetStartScript("#!/bin/sh\nexec ./evil\n");
  ASSERT_FALSE(fe->downloadFEService("force"));
  EXPECT_EQ(Program(), "frontend v2.1");
  EXPECT_EQ(dir.Read("fe/start.sh"), "installed start script");
  EXPECT_TRUE(logs.Has("error downloading start.sh: signature missing"));
}

TEST_F(FEFixture, BadDownloadsNeverReplaceTheInstalledProgram) {
  dir.Write("fe/vorel-frontend", "installed v2.0");
  for (sim::Serve how : {sim::Serve::kWrongDigest, sim::Serve::kCut, sim::Serve::kStall}) {
    auto fe = Service();
    fe->SetInstallation(Offer(std::string(100000, 'x'), how));
    // Taken after Offer. The count rising by exactly one shows that the transfer was really tried,
    // and that a failed one is not repeated within the call.
    const size_t before = server.ProgramRequests();
    Error err = fe->downloadFEService("force");
    ASSERT_TRUE(err);
    EXPECT_EQ(server.ProgramRequests(), before + 1);
    EXPECT_EQ(Program(), "installed v2.0");
    // The one entry is the installed program, so the partial or mismatched download has been
    // removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("fe")), {}), 1);
  }
  // Without a version file nothing is fetched at all.
  auto fe = Service();
  EXPECT_TRUE(fe->downloadFEService("force"));
  EXPECT_EQ(Program(), "installed v2.0");
}

// A site disabled the unit, and polkit lets the lane restart it but not enable it: the
// restart still runs it, and the log says what a boot needs.
TEST_F(FEFixture, AUnitTheLaneMayNotEnableIsStillRestarted) {
  const std::string bin = dir.File("bin/systemctl");
  std::filesystem::rename(bin, bin + ".real");
  dir.Write("bin/systemctl",
            "#!/bin/sh\nif [ \"$1\" = enable ]; then echo 'Failed to enable unit: Access denied' >&2; exit 1; fi\n"
            "exec \"$0.real\" \"$@\"\n");
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  EXPECT_FALSE(RestartUnit("FE binary install: ", "frontend.service", false));
  EXPECT_TRUE(logs.Has("FE binary install: frontend.service is not enabled and the lane may not enable it (exit status "
                       "1); it is restarted, but enable it as root for boots: systemctl enable frontend.service"))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(SystemCalls(), (Calls{{"systemctl", "daemon-reload"},
                                  {"systemctl", "is-enabled", "frontend.service"},
                                  {"systemctl", "restart", "frontend.service"}}));
}

TEST_F(FEFixture, ScheduledUpdateRestartsOnlyOnceLoopOneIsFree) {
  // Enabled, as the package leaves it: restarted without asking to enable it again.
  sim::WriteFakeSystemPrograms(dir.path(), {"frontend.service", "frontend.service.enabled"});
  dir.Write("fe/vorel-frontend", "installed v2.0");
  ASSERT_FALSE(WriteVersionZivarar({"1.30.0-staging-dateIn", "1.30.0-staging-dateIn", "2.0.0", "2.0.0"},
                                   dir.File("version_zivarar.txt")));
  auto fe = Service();
  fe->SetInstallation(Offer("frontend v2.1"));
  loop1 = true;
  fe->Tick(Clock::now());  // a schedule in the past: download, then the restart task
  EXPECT_EQ(Program(), "frontend v2.1");
  ASSERT_TRUE(logs.WaitFor("FE Scheduler: Waiting for loop 1 to be empty", 5s));
  // While the vehicle stands there (the task has looked several times), nothing is
  // restarted.
  const int reads = loopReads.load();
  ASSERT_TRUE(WaitUntil([&] { return loopReads.load() >= reads + 5; }));
  EXPECT_TRUE(SystemCalls().empty());
  loop1 = false;
  ASSERT_TRUE(WaitUntil([&] { return fe->restartsRunning() == 0; }));
  EXPECT_EQ(SystemCalls(), (Calls{{"systemctl", "daemon-reload"},
                                  {"systemctl", "is-enabled", "frontend.service"},
                                  {"systemctl", "restart", "frontend.service"}}));
  auto rec = ReadVersionZivarar(dir.File("version_zivarar.txt"));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->zivararCurrent, "1.30.0-staging-dateIn");
  EXPECT_EQ(rec->feCurrent, "2.1.0");
  EXPECT_EQ(rec->feOta, "2.1.0");
  EXPECT_EQ(standby.load(), 1);

  // The same schedule is done: later ticks do nothing.
  const size_t requests = server.ProgramRequests();
  fe->Tick(Clock::now());
  EXPECT_EQ(server.ProgramRequests(), requests);
  EXPECT_EQ(fe->restartsRunning(), 0);
}

}  // namespace
}  // namespace zivarar::control
