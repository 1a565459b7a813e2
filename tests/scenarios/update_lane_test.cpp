// The own update, rollback, version routes and the companion services in the virtual
// lane: the real binary against the fake update server, fake systemctl and sudo on PATH,
// the fake companion on its socket, and (as root) its own /home, /etc/systemd/system
// and /tmp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "command_client.h"
#include "update/ota_fe.h"
#include "update/service2_install.h"
#include "base/version.h"
#include "entry_lane.h"
#include "lane.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zivarar::sim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tests run the controller from a copy in the lane's working directory, script what the update
// server offers, and judge the outcome from outside: program files and their modes, screens, log
// lines, HTTP replies and recorded systemctl calls. Where the start-up check is meant to find a
// build, the build is published before StartController. Tests wait for an exit, a log line or a
// recorded request before reading files, because the controller is a separate process. A backup
// carries the version of the build that made it, so the expected name follows control::kVersion.
const std::string kBackup = std::string("zivarar_") + control::kVersion;
// The trailing slash is needed: the expected unit text joins kFeDir + "start.sh" directly, whereas
// kEmbeddedDir has none and its user adds "/vazozir2".
const std::string kFeDir = "/home/vorel/Programs/vorel-frontend/";
const std::string kEmbeddedDir = "/home/vorel/Programs/vorel-embedded";

// A file that cannot be opened reads as an empty string, so a missing program shows up as a
// content mismatch and not as an exception.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testing::ModeOf;

// The zivarar files of the working directory, temporary ones included.
std::vector<std::string> ProgramFiles(const VirtualLane& lane) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(lane.workdir())) {
    const std::string n = e.path().filename().string();
    // rfind with position 0 is a prefix test, so version_zivarar.txt is left out while hidden
    // leftovers starting with ".zivarar" are kept.
    if (n.rfind("zivarar", 0) == 0 || n.rfind(".zivarar", 0) == 0) out.push_back(n);
  }
  // Directory order is unspecified, so the names are sorted to allow comparison with a literal
  // list; "zivarar" comes before "zivarar_<version>" because it is a prefix of it.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the order in which the display recorded the screens, so back() is the last thing the
// driver saw.
std::vector<std::string> ScreensOf(const VirtualLane& lane) {
  std::vector<std::string> out;
  for (const auto& s : lane.display.Screens()) out.push_back(Show(s));
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The start-up update check skips the local hour 3: these lanes run at noon unless a
// test says otherwise.
LaneOptions Options(int localHour = 12) {
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  o.timeout_s = 3;
  // An update replaces the program file itself, so the lane has to run a copy in its own working
  // directory and not the built binary.
  o.install_copy = true;
  // The local hour is set by picking a time zone, not by changing the clock, so the tests give the
  // same result at any time of day.
  o.env["TZ"] = testing::ZoneWhereLocalHourIs(localHour);
  return o;
}

// The ota_url of a route request names the version answer, not the program; the controller then
// fetches the program on its own, for example from /files/zivarar/1.32.0.
std::string VersionUrl(const VirtualLane& lane) { return lane.update.url() + kOwnVersionPath; }

TEST(UpdateLane, StartupInstallsAnotherBuildAndEndsForTheServiceManager) {
  VirtualLane lane(Options());
  const std::string running = ReadAll(fs::path(lane.workdir()) / "zivarar");
  // The padding is 2 << 20 = 2,097,152 '#' characters, one long shell comment, so the file stays a
  // valid script while a truncated write would fail the comparison below.
  const std::string next = "#!/bin/sh\necho build 1.31.0\n" + std::string(2 << 20, '#');
  lane.update.PublishOwn("1.31.0", next);
  ASSERT_TRUE(lane.StartController());
  auto status = lane.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << lane.Output();
  // After the swap the process still has the old code in memory, so it ends itself; only a new
  // start runs the file now on disk.
  EXPECT_EQ(*status, 1);
  auto screens = ScreensOf(lane);
  EXPECT_TRUE(Contains(screens, "wait Mengunduh pembaruan sistem, mohon tunggu...")) << ::testing::PrintToString(screens);
  EXPECT_EQ(screens.back(), "alert System Update");
  const fs::path dir = lane.workdir();
  EXPECT_EQ(ReadAll(dir / "zivarar"), next);
  // Without the execute bits the next start could not run the downloaded file.
  EXPECT_EQ(ModeOf(dir / "zivarar"), 0755u);
  EXPECT_EQ(ReadAll(dir / kBackup), running);
  // The exact list also proves that no temporary download file is left beside the program and its
  // backup.
  EXPECT_EQ(ProgramFiles(lane), (std::vector<std::string>{"zivarar", kBackup}));
  EXPECT_NE(lane.Output().find("Checking The OTA Update"), std::string::npos);
}

TEST(UpdateLane, FailedStartupUpdateShowsCode914AndKeepsTheProgram) {
  for (Serve how : {Serve::kWrongDigest, Serve::kCut, Serve::kStall}) {
    // Each way of failing gets a fresh lane, since the back-off after one failed try of 1.31.0
    // would keep the next way from being tried at all.
    VirtualLane lane(Options());
    const std::string running = ReadAll(fs::path(lane.workdir()) / "zivarar");
    lane.update.PublishOwn("1.31.0", std::string(1 << 20, 'n'), how);
    ASSERT_TRUE(lane.StartController());
    auto status = lane.WaitExit(90s);
    ASSERT_TRUE(status.has_value()) << lane.Output();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(ScreensOf(lane).back(), "alert 914 Pembaruan sistem gagal");
    EXPECT_EQ(ReadAll(fs::path(lane.workdir()) / "zivarar"), running);
    // No backup either: a failed update must leave the directory as it was before the start.
    EXPECT_EQ(ProgramFiles(lane), std::vector<std::string>{"zivarar"});
    // A wrong digest can only be noticed once the whole file has arrived, so it has its own
    // message; a cut and a stalled transfer both end as a failed download.
    if (how == Serve::kWrongDigest) {
      EXPECT_NE(lane.Output().find("checksum is not match vzivarar_1.31.0"), std::string::npos);
    } else {
      EXPECT_NE(lane.Output().find("fail to download vzivarar_1.31.0"), std::string::npos);
    }
    // The next start (the service manager's) serves with this build: the same version
    // is not tried again before its back-off is over, and one line says why.
    const size_t downloads = lane.update.ProgramRequests();
    // The same lane is started again on purpose: what the first process noted about the failed
    // version has to outlive it, or the service manager would loop through download, failure and
    // exit.
    ASSERT_TRUE(lane.StartController());
    ASSERT_TRUE(lane.WaitForOutput("Web server listen on", 30s)) << lane.Output();
    EXPECT_EQ(lane.CountOutput(std::string("start-up update skipped: the update server names 1.31.0, this build is ") +
                               control::kVersion),
              1u)
        << lane.Output();
    EXPECT_EQ(lane.update.ProgramRequests(), downloads);
    // This second process is serving and would not end by itself.
    lane.Kill();
  }
}

// A build whose signature is not from a trusted key is refused as a bad file is (914, the
// program kept); a site that turned signatures off is told so at every start and takes it.
TEST(UpdateLane, OnlyASignedBuildIsInstalledUnlessSignaturesAreOff) {
  {
    VirtualLane lane(Options());
    const std::string running = ReadAll(fs::path(lane.workdir()) / "zivarar");
    lane.update.SetSigned(sim::Signed::kUnknownKey);
    lane.update.PublishOwn("1.31.0", "#!/bin/sh\necho not ours\n");
    ASSERT_TRUE(lane.StartController());
    auto status = lane.WaitExit(90s);
    ASSERT_TRUE(status.has_value()) << lane.Output();
    EXPECT_EQ(ScreensOf(lane).back(), "alert 914 Pembaruan sistem gagal");
    EXPECT_EQ(ReadAll(fs::path(lane.workdir()) / "zivarar"), running);
    EXPECT_EQ(lane.CountOutput("update zivarar_1.31.0 refused: signature not valid for key test-release.pem"), 1u)
        << lane.Output();
    EXPECT_EQ(lane.CountOutput("updates must be signed by one of: test-release.pem ("), 1u);
  }
  {
    VirtualLane lane(Options());
    // The setting is appended to the default configuration, so nothing else differs from the other
    // lanes, and it is written before the start that reads it.
    lane.WriteFile("config.yaml", lane.DefaultConfigYaml() + "update_signatures: off\n");
    const std::string next = "#!/bin/sh\necho unsigned build\n";
    // Here the build carries no signature at all, not merely one from an unknown key, and it is
    // still installed.
    lane.update.SetSigned(sim::Signed::kMissing);
    lane.update.PublishOwn("1.31.0", next);
    ASSERT_TRUE(lane.StartController());
    auto status = lane.WaitExit(60s);
    ASSERT_TRUE(status.has_value()) << lane.Output();
    EXPECT_EQ(ReadAll(fs::path(lane.workdir()) / "zivarar"), next);
    EXPECT_EQ(lane.CountOutput("update_signatures: off in config.yaml: updates of the controller"), 1u);
  }
}

TEST(UpdateLane, NoCheckDuringTheLocalHourThree) {
  LaneOptions o = Options(3);
  VirtualLane lane(o);
  // The record starts with an outdated own version, 1.29.0, so that the rewrite at start-up can be
  // told apart from an untouched file.
  lane.WriteFile("version_zivarar.txt", control::VersionRecordText({"1.29.0", "1.29.5", "2.0.0", "2.0.0"}));
  lane.update.PublishOwn("1.31.0", "another build");
  ASSERT_TRUE(lane.StartController());
  // The absence checks below mean something only once the start has got as far as serving.
  ASSERT_TRUE(lane.WaitForOutput("Web server listen on", 20s)) << lane.Output();
  EXPECT_EQ(lane.update.CountTo(kOwnVersionPath), 0u);
  EXPECT_EQ(lane.Output().find("Checking The OTA Update"), std::string::npos);
  // Only the first field changes, from 1.29.0 to the running version; 1.29.5 stays although the
  // server offers 1.31.0, because nobody asked it.
  EXPECT_EQ(ReadAll(fs::path(lane.workdir()) / "version_zivarar.txt"),
            control::VersionRecordText({control::kVersion, "1.29.5", "2.0.0", "2.0.0"}));
}

TEST(UpdateLane, RoutesUpdateRollBackAndReportVersions) {
  VirtualLane lane(Options());
  const fs::path dir = lane.workdir();
  const std::string running = ReadAll(dir / "zivarar");
  lane.update.Publish(kFrontendVersionPath, "2.1.0", "vorel-frontend", "fe", true);
  ASSERT_TRUE(lane.StartController());
  const std::string addr = lane.endpoints().webserver_addr;
  ASSERT_TRUE(WaitForCommandServer(addr, 30s)) << lane.Output();
  EXPECT_NE(lane.Output().find("Zivarar is up to date"), std::string::npos);

  auto version = SendCommand(addr, "GET", "/api/v1/gate/zivarar-version").Json();
  EXPECT_EQ(version["status"], true);
  // No other own build is published yet, so both own versions are the running one. The display
  // application is offered as 2.1.0 but not installed, hence the empty fe_version.
  EXPECT_EQ(version["data"], (nlohmann::json{{"gate", "G01"},
                                             {"location", lane.GateObject()["location_name"]},
                                             {"zivarar_version", control::kVersion},
                                             {"ota_zivarar_version", control::kVersion},
                                             {"fe_version", ""},
                                             {"ota_fe_version", "2.1.0"}}));

  // Without the rollback file.
  auto can = SendCommand(addr, "GET", "/api/v1/gate/is-rollbackable").Json();
  EXPECT_EQ(can["status"], false);
  auto rb = SendCommand(addr, "POST", "/api/v1/gate/rollback").Json();
  EXPECT_EQ(rb["status"], false);
  EXPECT_EQ(rb["message"],
            "rollback failed. the app version is not changed. error due to: there is no rollback firmware file");

  // An update through the route while the lane serves: swapped, and the lane goes on.
  lane.update.PublishOwn("1.31.0", "build 1.31.0");
  auto ota = SendCommand(addr, "POST", "/api/v1/gate/ota", R"({"ota_url":")" + VersionUrl(lane) + R"("})").Json();
  EXPECT_EQ(ota["status"], true) << ota.dump();
  EXPECT_EQ(ota["data"]["version"], "1.31.0");
  EXPECT_EQ(ReadAll(dir / "zivarar"), "build 1.31.0");
  // The backup is named after the build in memory and holds the bytes that were on disk before the
  // swap.
  EXPECT_EQ(ReadAll(dir / kBackup), running);
  // Unlike the start-up update, the route does not end the process, so the old build goes on
  // answering.
  EXPECT_EQ(SendCommand(addr, "GET", "/api/v1/gate/ping").status, 200);

  // With the rollback file: the running build's backup is kept.
  lane.WriteFile("zivarar_1.29.0", "build 1.29.0");
  EXPECT_EQ(SendCommand(addr, "GET", "/api/v1/gate/is-rollbackable").Json()["status"], true);
  rb = SendCommand(addr, "POST", "/api/v1/gate/rollback").Json();
  EXPECT_EQ(rb["status"], true) << rb.dump();
  EXPECT_EQ(ReadAll(dir / "zivarar"), "build 1.29.0");
  EXPECT_EQ(ReadAll(dir / kBackup), running);
  // The rollback file is used up: zivarar_1.29.0 has become zivarar, and the 1.31.0 build it
  // replaced is not kept as a backup.
  EXPECT_EQ(ProgramFiles(lane), (std::vector<std::string>{"zivarar", kBackup}));

  // Two requests at once: the second is refused; the stalled first one fails within its
  // bound and changes nothing.
  lane.update.PublishOwn("1.32.0", std::string(1 << 20, 's'), Serve::kStall);
  const std::string body = R"({"ota_url":")" + VersionUrl(lane) + R"("})";
  // SendCommand blocks, so the stalled request needs its own thread, and its 120 s limit lets the
  // controller's own bound expire first. The future's destructor waits for the task, so addr and
  // body, captured by reference, stay valid even if an assertion returns early.
  auto first = std::async(std::launch::async, [&] { return SendCommand(addr, "POST", "/api/v1/gate/ota", body, "", 120s); });
  // The second request may go out only when the first is known to be downloading; otherwise the
  // two might not overlap, or the second might be the one accepted.
  ASSERT_TRUE(lane.update.WaitFor(
      [](const auto& reqs) {
        return std::any_of(reqs.begin(), reqs.end(), [](const auto& r) { return r.path == "/files/zivarar/1.32.0"; });
      },
      10s));
  auto second = SendCommand(addr, "POST", "/api/v1/gate/ota", body).Json();
  EXPECT_EQ(second["status"], false);
  EXPECT_EQ(second["message"], "another update or rollback is in progress");
  auto first_reply = first.get().Json();
  EXPECT_EQ(first_reply["status"], false);
  EXPECT_EQ(first_reply["message"], "fail to download vzivarar_1.32.0");
  // The program is still the one from the rollback, so the stalled 1.32.0 never reached its place.
  EXPECT_EQ(ReadAll(dir / "zivarar"), "build 1.29.0");
  EXPECT_EQ(ProgramFiles(lane), (std::vector<std::string>{"zivarar", kBackup}));
}

std::vector<std::vector<std::string>> FrontendCalls(const VirtualLane& lane) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : lane.ProgramCalls()) {
    if (c[0] != "systemctl") continue;
    // A daemon-reload names no unit, so it is matched by its verb. For user units c[1] is
    // "--user", which keeps the companion's reload out of this list.
    if (std::find(c.begin(), c.end(), "frontend.service") != c.end() || c[1] == "daemon-reload") out.push_back(c);
  }
  return out;
}

TEST(UpdateLane, DisplayApplicationIsInstalledAsASystemService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own /home and /etc/systemd/system";
  LaneOptions o = Options();
  o.system_dirs = true;
  // The companion's unit counts as running already, which leaves the display application as the
  // one to install.
  o.active_units = {"user:vazozir2.service"};
  VirtualLane lane(o);
  const std::string program = "#!/bin/sh\necho frontend 2.1.0\n";
  lane.update.Publish(kFrontendVersionPath, "2.1.0", "vorel-frontend", program, true);
  lane.update.SetStartScript("#!/bin/sh\nexec ./vorel-frontend\n");
  ASSERT_TRUE(lane.StartController());
  ASSERT_TRUE(lane.WaitForOutput("FE binary install: manless FE service installation success, routine closed", 30s))
      << lane.Output();
  // The controller sees /home and /etc/systemd/system, while the test reaches the same files below
  // SystemRoot. That is why the unit text holds kFeDir and the file checks go through root.
  const fs::path root = lane.SystemRoot();
  const fs::path unit = root / "systemd" / "frontend.service";
  EXPECT_EQ(ReadAll(unit), control::FEUnitText(kFeDir, kFeDir + "start.sh"));
  EXPECT_EQ(ModeOf(unit), 0644u);
  const fs::path fe = root / "home/vorel/Programs/vorel-frontend";
  EXPECT_EQ(ReadAll(fe / "vorel-frontend"), program);
  EXPECT_EQ(ModeOf(fe / "vorel-frontend"), 0755u);
  EXPECT_EQ(ReadAll(fe / "start.sh"), "#!/bin/sh\nexec ./vorel-frontend\n");
  // Exactly the program and start.sh, with no temporary file left.
  EXPECT_EQ(std::distance(fs::directory_iterator(fe), {}), 2);
  // The order matters: systemd must reload to know the new unit file before it can enable or
  // restart it. The unit is enabled after is-enabled has been asked, and the last is-active
  // confirms that the restart worked.
  EXPECT_EQ(FrontendCalls(lane), (std::vector<std::vector<std::string>>{{"systemctl", "is-active", "frontend.service"},
                                                                        {"systemctl", "is-active", "frontend.service"},
                                                                        {"systemctl", "daemon-reload"},
                                                                        {"systemctl", "is-enabled", "frontend.service"},
                                                                        {"systemctl", "enable", "frontend.service"},
                                                                        {"systemctl", "restart", "frontend.service"},
                                                                        {"systemctl", "is-active", "frontend.service"}}));
  EXPECT_TRUE(lane.UnitActive("frontend.service"));
}

TEST(UpdateLane, DisplayApplicationIsUpdatedOnItsScheduleOnceLoopOneIsFree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own /home and /etc/systemd/system";
  // The scheduled time is long past, so the update is due as soon as the lane runs.
  EntryLane entry({{"ota_fe_schedule", "2020-01-01 00:00"}, {"restart_fe_delay", "1"}}, 3, [](LaneOptions& o) {
    o.install_copy = true;
    o.system_dirs = true;
  });
  VirtualLane& lane = entry.lane();
  const fs::path fe = fs::path(lane.SystemRoot()) / "home/vorel/Programs/vorel-frontend";
  // An older program is in place before the start, so this goes through the scheduled update and
  // not the first installation.
  lane.WriteFile("root/home/vorel/Programs/vorel-frontend/vorel-frontend", "frontend 2.0.0");
  lane.update.Publish(kFrontendVersionPath, "2.1.0", "vorel-frontend", "frontend 2.1.0", true);
  ASSERT_TRUE(entry.Start());
  // A vehicle waits on loop 1 when the schedule comes round.
  ASSERT_TRUE(entry.ArriveAndReadPlate());
  ASSERT_TRUE(lane.WaitForOutput("FE Scheduler: Waiting for loop 1 to be empty", 30s)) << lane.Output();
  // The file is replaced before the wait for loop 1; only the restart is held back by the vehicle.
  EXPECT_EQ(ReadAll(fe / "vorel-frontend"), "frontend 2.1.0");
  // While it stands there the service is not restarted (the restart task polls every
  // second; the help button's request to the cloud marks a moment well after that).
  const size_t helps = lane.cloud.CountTo(kAskHelpPath);
  entry.field().PressHelp();
  ASSERT_TRUE(lane.cloud.WaitForCount(kAskHelpPath, helps + 1, 10s));
  // Only the start-up check that found the service running.
  EXPECT_EQ(FrontendCalls(lane), (std::vector<std::vector<std::string>>{{"systemctl", "is-active", "frontend.service"}}));

  entry.field().VehicleBackAway();
  ASSERT_TRUE(lane.WaitForOutput("FE Scheduler: restart success", 20s)) << lane.Output();
  // The first entry is still the start-up check; the other four follow once the loop is free.
  // Unlike the installation, this path does not ask is-active after the restart.
  EXPECT_EQ(FrontendCalls(lane), (std::vector<std::vector<std::string>>{{"systemctl", "is-active", "frontend.service"},
                                                                        {"systemctl", "daemon-reload"},
                                                                        {"systemctl", "is-enabled", "frontend.service"},
                                                                        {"systemctl", "enable", "frontend.service"},
                                                                        {"systemctl", "restart", "frontend.service"}}));
  // The record is written after the restart is reported, so the test waits for this line before it
  // reads the file.
  ASSERT_TRUE(lane.WaitForOutput("FE Scheduler: successfully updated version_zivarar.txt with new version", 5s));
  auto rec = control::ParseVersionRecord(ReadAll(fs::path(lane.workdir()) / "version_zivarar.txt"));
  EXPECT_EQ(rec.feCurrent, "2.1.0");
  EXPECT_EQ(rec.feOta, "2.1.0");
  // A schedule in the past stays due by the clock, so the count shows that it led to one restart
  // and not to one per poll.
  EXPECT_EQ(lane.CountOutput("FE Scheduler: Time to restart FE service"), 1u);
}

TEST(UpdateLane, CompanionProgramIsInstalledAsAUserUnitAndPingedOnItsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own /home, /etc/systemd/system and /tmp";
  LaneOptions o = Options();
  o.system_dirs = true;
  // The mirror of the display test: its service counts as running, so the companion is the one to
  // install.
  o.active_units = {"frontend.service"};
  VirtualLane lane(o);
  ASSERT_NE(lane.companion(), nullptr);
  const std::string program = "#!/bin/sh\necho vazozir2 2.0.1\n";
  lane.update.Publish(kService2VersionPath, "2.0.1", "vazozir2", program, false);
  ASSERT_TRUE(lane.StartController());
  ASSERT_TRUE(lane.WaitForOutput("Service 2 install: manless service 2 installation success, routine closed", 30s))
      << lane.Output();
  const fs::path root = lane.SystemRoot();
  const fs::path unit = root / "home/vorel/.config/systemd/user/vazozir2.service";
  EXPECT_EQ(ReadAll(unit), control::Service2UnitText(kEmbeddedDir, kEmbeddedDir + "/vazozir2"));
  EXPECT_EQ(ModeOf(unit), 0644u);
  const fs::path dir = root / "home/vorel/Programs/vorel-embedded";
  EXPECT_EQ(ReadAll(dir / "vazozir2"), program);
  EXPECT_EQ(ModeOf(dir / "vazozir2"), 0755u);
  // Only the program itself: the companion has no start script, and its unit names the binary
  // directly.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
  std::vector<std::vector<std::string>> calls;
  for (const auto& c : lane.ProgramCalls()) {
    // The size is checked first because a recorded call may have no arguments, and c[1] would then
    // be out of range.
    if (c.size() > 1 && c[1] == "--user") calls.push_back(c);
  }
  // The user unit is enabled without asking is-enabled first, and no is-active follows the
  // restart, so this list is shorter than the one for frontend.service.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"systemctl", "--user", "is-active", "vazozir2.service"},
                                                          {"systemctl", "--user", "is-active", "vazozir2.service"},
                                                          {"systemctl", "--user", "daemon-reload"},
                                                          {"systemctl", "--user", "enable", "vazozir2.service"},
                                                          {"systemctl", "--user", "restart", "vazozir2.service"}}));
  EXPECT_TRUE(lane.UnitActive("user:vazozir2.service"));
  // Pinged on the lane's own /tmp/zivarar_uds/uds.sock, with the lane type.
  EXPECT_TRUE(Contains(lane.companion()->Requests(),
                       R"({"command":"ping","data":{"gate_type":"in","hour":0,"minutes":0,"csv_state":""}})"));
}

}  // namespace
}  // namespace zivarar::sim
