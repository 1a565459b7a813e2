// The companion program's installer: fake systemctl on PATH, a fake update server and a
// fake companion on its socket, temporary folders for the program and the user unit.
#include "update/service2_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "update/download.h"
#include "fake_companion.h"
#include "fake_update.h"
#include "update/signature.h"
#include "lane.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

using testing::ModeOf;

TEST(Service2Unit, TextIsByteExact) {
  // The blank after default.target and the missing final newline belong to the expected text.
  EXPECT_EQ(Service2UnitText("/home/vorel/Programs/vorel-embedded", "/home/vorel/Programs/vorel-embedded/vazozir2"),
            "[Unit]\nDescription=Zivarar Service 2\nAfter=multi-user.target network.target sound.target\n\n"
            "[Service]\nWorkingDirectory=/home/vorel/Programs/vorel-embedded\n"
            "ExecStart=/home/vorel/Programs/vorel-embedded/vazozir2\nRestart=always\nRestartSec=10\n\n"
            "[Install]\nWantedBy=default.target ");
}

class Service2Fixture : public ::testing::Test {
 protected:
  Service2Fixture()
      : path_env("PATH", dir.path() + "/bin:" + std::string(std::getenv("PATH"))),
        channel(dir.File("uds/uds.sock"), Service2Timing{200ms, 10ms, 500ms}) {
    sim::WriteFakeSystemPrograms(dir.path(), {});
    std::filesystem::create_directories(dir.File("embedded"));
  }

  std::unique_ptr<Service2Installer> Installer() {
    Service2Paths paths;
    // The program folder ends in a slash because file names are appended to it. The working
    // directory goes into the unit text as it is, without one.
    paths.binFilePath = dir.File("embedded") + "/";
    paths.workingDir = dir.File("embedded");
    paths.unitDir = dir.File("user");  // missing: created with the unit file
    api::DownloadLimits limits;
    limits.stall_ms = 1000;
    // The callback's "out" comes back as gate_type in the ping that ends an installation.
    return std::make_unique<Service2Installer>(channel, [] { return "out"; }, paths,
                                               Service2InstallTiming{20ms, 10ms}, limits);
  }
  // The version file as start-up reads it.
  LatestVersion Offer(const std::string& program, sim::Serve how = sim::Serve::kWhole) {
    server.Publish(sim::kService2VersionPath, "2.0.1", "vazozir2", program, false, how);
    auto offer = getLatestVersion(server.url() + sim::kService2VersionPath);
    EXPECT_TRUE(offer.ok());
    return *offer;
  }
  Calls SystemCalls() const {
    Calls out;
    for (auto& c : sim::ReadProgramCalls(dir.path())) {
      // Drops journalctl but keeps everything else, sudo included, so a command wrongly sent
      // through sudo would show up and break the comparison.
      if (c[0] != "journalctl") out.push_back(c);
    }
    return out;
  }
  std::string Program() const { return dir.Read("embedded/vazozir2"); }
  // Counts the entries of the folder, where the default-constructed iterator marks the end. A
  // result of 1 means the program stands there alone.
  size_t FilesInProgramFolder() const {
    return std::distance(std::filesystem::directory_iterator(dir.File("embedded")), {});
  }

  testing::TempDir dir;
  testing::ScopedEnv path_env;
  ZivararService2 channel;
  sim::FakeUpdateServer server;
  ScopedUpdateTrust trust{{true, server.KeysDir(), {}}};  // the server's own key
  testing::LogCapture logs;
};

TEST_F(Service2Fixture, InstallsProgramAndUserUnitThenPingsTheCompanion) {
  // Started before the installer so that the socket already answers when the ping is sent. Being
  // declared first, it also outlives the installer.
  sim::FakeCompanion companion(channel.socketPath());
  auto s2 = Installer();
  s2->SetInstallation(Offer("companion v2.0.1"));
  s2->Install();
  ASSERT_TRUE(logs.WaitFor("Service 2 install: manless service 2 installation success, routine closed", 10s))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(Program(), "companion v2.0.1");
  EXPECT_EQ(ModeOf(dir.File("embedded/vazozir2")), 0755u);
  EXPECT_EQ(FilesInProgramFolder(), 1u);  // no temporary file left
  const std::string unit = dir.File("user/vazozir2.service");
  EXPECT_EQ(dir.Read("user/vazozir2.service"), Service2UnitText(dir.File("embedded"), dir.File("embedded/vazozir2")));
  EXPECT_EQ(ModeOf(unit), 0644u);
  // The user's own manager, never through sudo.
  EXPECT_EQ(SystemCalls(), (Calls{{"systemctl", "--user", "is-active", "vazozir2.service"},
                                  {"systemctl", "--user", "is-active", "vazozir2.service"},
                                  {"systemctl", "--user", "daemon-reload"},
                                  {"systemctl", "--user", "enable", "vazozir2.service"},
                                  {"systemctl", "--user", "restart", "vazozir2.service"}}));
  // Exactly one request is expected: a companion that answers idle at once is not asked again.
  EXPECT_EQ(companion.Requests(),
            std::vector<std::string>{R"({"command":"ping","data":{"gate_type":"out","hour":0,"minutes":0,"csv_state":""}})"});
  EXPECT_TRUE(logs.Has("Service 2 install: ping response {Success:true Message:"));
}

TEST_F(Service2Fixture, RunningServiceAndExistingUnitFileAreLeftAlone) {
  std::filesystem::create_directories(dir.File("user"));
  dir.Write("user/vazozir2.service", "site's own unit");
  auto s2 = Installer();
  // A unit file that is already there counts as success and keeps its contents.
  ASSERT_FALSE(s2->createService());
  EXPECT_EQ(dir.Read("user/vazozir2.service"), "site's own unit");

  // The "user:" prefix makes the fake report the unit as active to the user's manager, which is
  // the one this installer asks. Install then ends before it fetches anything.
  sim::WriteFakeSystemPrograms(dir.path(), {"user:vazozir2.service"});
  s2->SetInstallation(Offer("companion v2.0.1"));
  s2->Install();
  EXPECT_TRUE(logs.WaitFor("Service 2 install: Zivarar service 2 is already installed, skip installation process", 10s));
  EXPECT_EQ(server.ProgramRequests(), 0u);
}

TEST_F(Service2Fixture, OnlyACheckedDownloadReplacesTheInstalledProgram) {
  // Bad transfers leave the installed program as it was and nothing beside it.
  dir.Write("embedded/vazozir2", "installed v2.0.0");
  for (sim::Serve how : {sim::Serve::kWrongDigest, sim::Serve::kCut, sim::Serve::kStall}) {
    auto s2 = Installer();
    s2->SetInstallation(Offer(std::string(100000, 'x'), how));
    // True means that an error came back. Each pass uses a new installer, so a failure leaves no
    // state for the next one.
    EXPECT_TRUE(s2->downloadService("normal"));
    EXPECT_EQ(Program(), "installed v2.0.0");
    EXPECT_EQ(FilesInProgramFolder(), 1u);
  }
  // "normal" keeps an installed program whose digest matches, without fetching it.
  auto s2 = Installer();
  s2->SetInstallation(Offer("installed v2.0.0"));
  const size_t before = server.ProgramRequests();
  // The digest of the installed file equals the offered one, so the call succeeds with the request
  // count unchanged.
  ASSERT_FALSE(s2->downloadService("normal"));
  EXPECT_EQ(server.ProgramRequests(), before);
  // The mode is required on this path too: keeping the program must still leave it executable.
  EXPECT_EQ(ModeOf(dir.File("embedded/vazozir2")), 0755u);
  // Another digest: the installed program is replaced by the checked download.
  s2->SetInstallation(Offer("companion v2.0.1"));
  ASSERT_FALSE(s2->downloadService("normal"));
  EXPECT_EQ(Program(), "companion v2.0.1");
  // Compares the file on disk with the digest of the version set last, which is now the companion
  // build.
  auto match = s2->CompareFileMD5();
  ASSERT_TRUE(match.ok());
  EXPECT_TRUE(*match);
}

// The second service is installed only when signed by a trusted key; with
// update_signatures: off it is taken as it comes.
TEST_F(Service2Fixture, OnlyASignedProgramIsInstalled) {
  dir.Write("embedded/vazozir2", "installed v2.0.0");
  for (sim::Signed how : sim::kRefusedSignatures) {
    server.SetSigned(how);
    auto s2 = Installer();
    s2->SetInstallation(Offer("companion v2.0.1"));
    Error err = s2->downloadService("normal");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "signature refused: the installed program is kept");
    EXPECT_EQ(Program(), "installed v2.0.0");
    EXPECT_EQ(FilesInProgramFolder(), 1u);
  }
  EXPECT_TRUE(logs.Has("Service 2 install: update of vazozir2 refused: signature missing"));
  ScopedUpdateTrust off({false, "", {}});
  server.SetSigned(sim::Signed::kMissing);
  auto s2 = Installer();
  s2->SetInstallation(Offer("companion v2.0.1"));
  ASSERT_FALSE(s2->downloadService("normal"));
  EXPECT_EQ(Program(), "companion v2.0.1");
}

TEST_F(Service2Fixture, PingWaitsOutABusyCompanionAndGivesUpWithoutOne) {
  auto s2 = Installer();
  {
    // Busy for a while: polled again and again, never aborted.
    sim::FakeCompanion companion(channel.socketPath());
    std::atomic<int> pings{0};
    companion.BusyFor(1h);
    companion.OnRequest([&](const std::string&) {
      // The sixth request clears the busy state before it is answered. Requests 1 to 5 are
      // therefore answered busy and the sixth idle, which gives the five retry messages counted
      // below.
      if (++pings == 6) companion.BusyFor(0ms);
    });
    auto answer = s2->pingRoutine({}, 5ms, "ping", 0, 0);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->State, "idle");
    EXPECT_EQ(logs.Count("Service 2 install: ping routine manless service 2 state is busy, retrying in 10 second"), 5u);
    // Five busy answers do not use up the retries, although five failed connects do: a busy
    // companion is alive, so the routine goes on asking.
    EXPECT_FALSE(logs.Has("maximum retry reached"));
  }
  // No program on the socket: five failed connects, then the routine gives up.
  auto answer = s2->pingRoutine({}, 5ms, "ping", 0, 0);
  // The fake companion ended with the block above, so nothing listens on the socket now. The log
  // is shared by both halves of the test, so the exact count of 5 also shows that the busy half
  // had no failed connect.
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(logs.Count("or manless service 2 is not running"), 5u);
  EXPECT_EQ(logs.Count("Service 2 install: ping routine maximum retry reached, aborting"), 1u);
}

}  // namespace
}  // namespace zivarar::control
