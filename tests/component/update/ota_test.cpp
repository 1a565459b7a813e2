// The own update and rollback against a fake update server on 127.0.0.1, and the
// version record.
#include "update/ota.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "update/download.h"
#include "base/version.h"
#include "fake_update.h"
#include "update/signature.h"
#include "support/console_capture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
using sim::Serve;

// Content of the installed program before each case. Comparing against it shows whether the
// program was replaced or where it was moved to.
const std::string kRunning = "#!/bin/sh\necho running build\n";
// The name under which the updater keeps the program it replaces. It is built from the version
// compiled into this build, so it stays the same until a restart, however many updates are
// installed.
const std::string kBackup = std::string("zivarar_") + kVersion;

using testing::ModeOf;

// Names in the folder other than the expected ones (temporary files left behind).
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order; sorting lets the cases compare against a
  // plain list. "zivarar" sorts before the backup, being a prefix of its name.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VersionRecord, WrittenByteExactAndReadBack) {
  testing::TempDir dir;
  const std::string path = dir.File(kVersionRecordFile);
  VersionRecord v{"1.30.0-staging-dateIn", "1.31.0", "2.0.0", "2.1.0"};
  ASSERT_FALSE(WriteVersionZivarar(v, path));
  // Lines after the first start with a tab, and the text ends with a lone tab. The read-back below
  // shows that the parser strips this space.
  EXPECT_EQ(dir.Read(kVersionRecordFile),
            "zivarar_current_version=\"1.30.0-staging-dateIn\"\n\tzivarar_ota_version=\"1.31.0\"\n"
            "\tfe_current_version=\"2.0.0\"\n\tfe_ota_version=\"2.1.0\"\n\t");
  EXPECT_EQ(ModeOf(path), 0644u);
  auto back = ReadVersionZivarar(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->zivararCurrent, v.zivararCurrent);
  EXPECT_EQ(back->zivararOta, v.zivararOta);
  EXPECT_EQ(back->feCurrent, v.feCurrent);
  EXPECT_EQ(back->feOta, v.feOta);
}

TEST(VersionRecord, MissingFileIsCreatedEmpty) {
  testing::TempDir dir;
  const std::string path = dir.File(kVersionRecordFile);
  auto v = ReadVersionZivarar(path);
  ASSERT_TRUE(v.ok());
  // The joined text is empty only if each of the four fields is.
  EXPECT_EQ(v->zivararCurrent + v->zivararOta + v->feCurrent + v->feOta, "");
  // Reading has a side effect: it leaves a file with four empty values, so the next read finds a
  // complete record.
  EXPECT_EQ(dir.Read(kVersionRecordFile), VersionRecordText({}));
}

TEST(VersionRecord, LenientParse) {
  // The text mixes a comment, an unknown key and a line without an equals sign, which are skipped,
  // with spaces and carriage returns around keys and values, which are trimmed. A line is split at
  // its first equals sign, so "a=b" survives as a value.
  VersionRecord v = ParseVersionRecord(
      "# comment\r\n  zivarar_current_version = \"\"1.0\"\" \r\nnoequals\nother=\"x\"\n"
      "fe_ota_version=2.0\nfe_ota_version=\"2.1\"\n\tfe_current_version=a=b\n");
  // Both pairs of quotes are stripped, not just the outer one.
  EXPECT_EQ(v.zivararCurrent, "1.0");
  EXPECT_EQ(v.zivararOta, "");
  EXPECT_EQ(v.feOta, "2.1");  // the last one wins
  EXPECT_EQ(v.feCurrent, "a=b");
}

TEST(VersionFile, Lines) {
  struct Case {
    std::string text;
    bool ok;
    std::string version, digest;
  } cases[] = {
      {"1.31.0\nhttp://h/z\nabc\nignored\n", true, "1.31.0", "abc"},
      {"1.31.0\r\nhttp://h/z\r\nabc\r\n", true, "1.31.0\r", "abc\r"},  // not trimmed
      {"1.31.0\nhttp://h/z", false, "", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseVersionFile(c.text);
    ASSERT_EQ(v.ok(), c.ok) << c.text;
    // A rejected text has no parsed value, so v must not be dereferenced.
    if (!c.ok) continue;
    EXPECT_EQ(v->version, c.version);
    EXPECT_EQ(v->digest, c.digest);
  }
}

TEST(UpdateQuietHour, OnlyTheLocalHourThree) {
  // The four instants sit on both edges of the hour: the last one before it, the first and last
  // inside it, and the first one after it.
  EXPECT_FALSE(IsUpdateQuietHour(testing::LocalTime(2030, 1, 1, 2, 59, 59, 999)));
  EXPECT_TRUE(IsUpdateQuietHour(testing::LocalTime(2030, 1, 1, 3, 0, 0, 0)));
  EXPECT_TRUE(IsUpdateQuietHour(testing::LocalTime(2030, 1, 1, 3, 59, 59, 999)));
  EXPECT_FALSE(IsUpdateQuietHour(testing::LocalTime(2030, 1, 1, 4, 0, 0, 0)));
}

// A failed start-up update keeps the same version from being tried at start-up for a
// back-off that grows; another version, or a clock stepped back, behave as said.
TEST(StartupUpdateBackoff, GrowsWithEachFailureAndEndsForAnotherVersion) {
  using namespace std::chrono;
  const TimePoint t0 = Clock::from_time_t(1798000000);
  // No earlier record is passed, so this counts as attempt 1 and the next try is 10 minutes after
  // t0.
  const FailedUpdate first = NoteUpdateFailure(std::nullopt, "1.30.0", "checksum is not match", t0);
  EXPECT_EQ(first.attempts, 1);
  EXPECT_EQ(first.nextTry - t0, minutes(10));
  // Handing in the previous record for the same version raises the count. The hour runs from this
  // failure, not the first: t0 + 11 min + 60 min = t0 + 71 min.
  const FailedUpdate second = NoteUpdateFailure(first, "1.30.0", "fail to download", t0 + minutes(11));
  EXPECT_EQ(second.attempts, 2);
  EXPECT_EQ(second.nextTry - second.failedAt, hours(1));
  const FailedUpdate third = NoteUpdateFailure(second, "1.30.0", "fail to download", t0 + hours(2));
  EXPECT_EQ(third.nextTry - third.failedAt, hours(6));
  // The wait stops growing at 6 hours: a fourth failure at t0 + 9 h is tried again at t0 + 15 h.
  EXPECT_EQ(NoteUpdateFailure(third, "1.30.0", "again", t0 + hours(9)).nextTry - (t0 + hours(9)), hours(6));
  // A failure of another version starts over at 1, even with the record of three failures passed
  // in.
  EXPECT_EQ(NoteUpdateFailure(third, "1.32.0", "other", t0 + hours(9)).attempts, 1);

  struct Case {
    const char* name;
    std::optional<FailedUpdate> record;
    const char* named;
    TimePoint now;
    bool skip;
  } cases[] = {
      {"no failure", std::nullopt, "1.30.0", t0, false},
      {"same version within the back-off", first, "1.30.0", t0 + minutes(9), true},
      {"same version after it", first, "1.30.0", t0 + minutes(10), false},
      {"another version named", first, "1.32.0", t0 + minutes(1), false},
      {"the clock stepped back before the failure", first, "1.30.0", t0 - hours(24 * 365), true},
  };
  // With nextTry at t0 + 10 min, minute 9 is skipped and minute 10 is not, so the end of the wait
  // is exclusive. A clock set back a year is still before nextTry and keeps the update waiting.
  for (const auto& c : cases) EXPECT_EQ(InUpdateBackoff(c.record, c.named, c.now), c.skip) << c.name;

  testing::TempDir dir;
  const std::string path = dir.File("update_failed.json");
  ASSERT_FALSE(WriteFailedUpdate(second, path));
  auto back = ReadFailedUpdate(path);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->version, "1.30.0");
  EXPECT_EQ(back->attempts, 2);
  // Compared at whole seconds, so a finer part of the time need not survive the file.
  EXPECT_EQ(back->nextTry, floor<seconds>(second.nextTry));
  ForgetFailedUpdate(path);
  // Unlike the version record, a missing failure file is an error and is not created by reading
  // it.
  EXPECT_FALSE(ReadFailedUpdate(path).ok());
}

// Gives each case its own folder with an installed program, a fake update server and a trust
// setting for that server's key. The updater asks for connectivity through a lambda that reads the
// connected member at call time, so a case can switch it off without building another updater.
class FirmwareFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir.Write("zivarar", kRunning); }
  FirmwareUpdater Updater(api::DownloadLimits limits = {}) {
    return FirmwareUpdater(dir.path(), limits, [this] { return connected; });
  }
  std::string VersionUrl() const { return server.url() + sim::kOwnVersionPath; }

  testing::TempDir dir;
  sim::FakeUpdateServer server;
  // Must stay below server: members are initialised in declaration order, and this one calls
  // server.KeysDir().
  ScopedUpdateTrust trust{{true, server.KeysDir(), {}}};  // the server's own key
  bool connected = true;
  testing::LogCapture logs;
};

TEST_F(FirmwareFixture, CheckedBuildIsSwappedInAndTheRunningOneKept) {
  const std::string next(300 * 1024, 'n');
  server.PublishOwn("1.31.0", next);
  FirmwareUpdater fw = Updater();
  auto v = fw.firmwareUpdate(VersionUrl());
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, "1.31.0");
  EXPECT_EQ(dir.Read("zivarar"), next);
  EXPECT_EQ(ModeOf(dir.File("zivarar")), 0755u);
  EXPECT_EQ(dir.Read(kBackup), kRunning);
  // The exact list shows that the download was renamed into place and not copied, since
  // zivarar_1.31.0 is gone.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"zivarar", kBackup}));
  EXPECT_TRUE(logs.Has("Renaming zivarar to zivarar_1.30.0-staging-dateIn and zivarar_1.31.0 to zivarar"));

  // A second update before the restart keeps the running build's backup.
  server.PublishOwn("1.32.0", "third");
  // The program on disk is now 1.31.0, which has not run yet. If this update backed it up under
  // the same name, the build that is running would be lost.
  ASSERT_TRUE(fw.firmwareUpdate(VersionUrl()).ok());
  EXPECT_EQ(dir.Read("zivarar"), "third");
  EXPECT_EQ(dir.Read(kBackup), kRunning);
}

TEST_F(FirmwareFixture, FailedDownloadsLeaveTheInstalledProgramAndNoFile) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string error;
  } cases[] = {
      {"wrong digest", [&] { server.PublishOwn("1.31.0", "next build", Serve::kWrongDigest); },
       "checksum is not match vzivarar_1.31.0"},
      {"cut short", [&] { server.PublishOwn("1.31.0", std::string(200000, 'c'), Serve::kCut); },
       "fail to download vzivarar_1.31.0"},
      {"stalled", [&] { server.PublishOwn("1.31.0", std::string(200000, 's'), Serve::kStall); },
       "fail to download vzivarar_1.31.0"},
      {"program missing",
       [&] { server.SetVersionFile(sim::kOwnVersionPath, "1.31.0\n" + server.url() + "/nothing\n" + sim::Md5Hex("") + "\n"); },
       "fail to download vzivarar_1.31.0"},
      {"version file refused", [&] { server.SetVersionFile(sim::kOwnVersionPath, "1.31.0\nhttp://x/y\nabc\n", 503); },
       "do not get manless latest version"},
      {"version file short", [&] { server.SetVersionFile(sim::kOwnVersionPath, "1.31.0\n"); },
       "do not get manless latest version"},
      {"version names a path", [&] { server.PublishOwn("../../x", "evil"); }, "do not get manless latest version"},
      {"up to date", [&] { server.PublishOwn(kVersion, "same"); }, "zivarar is up to date"},
      {"no connectivity", [&] { connected = false; }, "no internet connection"},
  };
  api::DownloadLimits limits;
  // Ends the stalled row after about a second without data.
  limits.stall_ms = 1000;
  for (const auto& c : cases) {
    // The last row switches this off; setting it here keeps the rows independent of their order.
    connected = true;
    c.publish();
    const size_t before = server.ProgramRequests();
    FirmwareUpdater fw = Updater(limits);
    auto v = fw.firmwareUpdate(VersionUrl());
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().text(), c.error) << c.name;
    EXPECT_EQ(dir.Read("zivarar"), kRunning) << c.name;
    // The list also rules out a backup: the installed program must not be moved aside before the
    // new build has passed its checks.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"zivarar"}) << c.name;
    // Only these two kinds of error come after the program was asked for. The other rows, among
    // them the version that names a path, must fail before that request is made.
    if (c.error.rfind("fail to download", 0) != 0 && c.error.rfind("checksum", 0) != 0) {
      EXPECT_EQ(server.ProgramRequests(), before) << c.name;
    }
  }
}

// Only a build signed by a trusted key is installed; the refusal names why.
TEST_F(FirmwareFixture, OnlyASignedBuildIsInstalled) {
  const struct {
    sim::Signed how;
    const char* why;
  } refused[] = {
      {sim::Signed::kMissing, "signature missing"},
      {sim::Signed::kUnknownKey, "signature not valid for key test-release.pem"},
      {sim::Signed::kTampered, "signature not valid for key test-release.pem"},
      {sim::Signed::kOtherFile, "signature not valid for key test-release.pem"},
      {sim::Signed::kGarbage, "signature malformed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    server.SetSigned(c.how);
    server.PublishOwn("1.31.0", "next build");
    auto v = Updater().firmwareUpdate(VersionUrl());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), "signature of vzivarar_1.31.0 refused");
    // The returned error says only that the signature was refused; the cause is found in the log.
    EXPECT_TRUE(logs.Has(std::string("update zivarar_1.31.0 refused: ") + c.why));
    EXPECT_EQ(dir.Read("zivarar"), kRunning);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"zivarar"});
  }
  // A build left on disk by an earlier download is held to the same rule.
  dir.Write("zivarar_1.31.0", "next build");
  server.SetSigned(sim::Signed::kMissing);
  server.Publish(sim::kOwnVersionPath, "1.31.0", "zivarar", "next build", false);
  // The file on disk has the very content that was published, so its digest matches. That is not
  // enough without a signature, and the file is removed.
  EXPECT_EQ(Updater().firmwareUpdate(VersionUrl()).error().text(), "signature of vzivarar_1.31.0 refused");
  EXPECT_FALSE(std::filesystem::exists(dir.File("zivarar_1.31.0")));
  // No key at all: every update is refused.
  {
    // Replaces the fixture's trust setting until the end of the block. The folder does not exist,
    // so even a valid signature has no key to be checked against.
    ScopedUpdateTrust none({true, dir.File("no-keys"), {}});
    server.SetSigned(sim::Signed::kValid);
    server.PublishOwn("1.31.0", "next build");
    EXPECT_EQ(Updater().firmwareUpdate(VersionUrl()).error().text(), "signature of vzivarar_1.31.0 refused");
    EXPECT_TRUE(logs.Has("or update_keys: updates are refused"));
  }
  // update_signatures: off takes the unsigned build.
  {
    // This block comes last because it does replace the program, and the checks above expect the
    // old one.
    ScopedUpdateTrust off({false, server.KeysDir(), {}});
    server.SetSigned(sim::Signed::kMissing);
    server.PublishOwn("1.31.0", "unsigned build");
    ASSERT_TRUE(Updater().firmwareUpdate(VersionUrl()).ok());
    EXPECT_EQ(dir.Read("zivarar"), "unsigned build");
  }
}

TEST_F(FirmwareFixture, BuildAlreadyOnDiskIsUsedWhenItMatches) {
  dir.Write("zivarar_1.31.0", "kept build");
  ::chmod(dir.File("zivarar_1.31.0").c_str(), 0644);
  server.Publish(sim::kOwnVersionPath, "1.31.0", "zivarar", "kept build", false);
  FirmwareUpdater fw = Updater();
  ASSERT_TRUE(fw.firmwareUpdate(VersionUrl()).ok());
  // The digest matched, so the program was not fetched again.
  EXPECT_EQ(server.ProgramRequests(), 0u);
  EXPECT_EQ(dir.Read("zivarar"), "kept build");
  // The file was left at 0644 above; without the change of mode the swapped-in program could not
  // be executed.
  EXPECT_EQ(ModeOf(dir.File("zivarar")), 0755u);
  EXPECT_FALSE(std::filesystem::exists(dir.File("zivarar_1.31.0")));

  // A corrupt one is removed.
  dir.Write("zivarar_1.40.0", "corrupt");
  // The version file carries the digest of "good", which the file on disk does not have.
  server.Publish(sim::kOwnVersionPath, "1.40.0", "zivarar", "good", false);
  auto v = Updater().firmwareUpdate(VersionUrl());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "file checksum is not match");
  // Removing the corrupt file keeps the next try from stumbling over it again.
  EXPECT_FALSE(std::filesystem::exists(dir.File("zivarar_1.40.0")));
}

TEST_F(FirmwareFixture, RollbackSwapsTheRollbackFileIn) {
  FirmwareUpdater fw = Updater();
  auto can = fw.isRollbackable();
  ASSERT_TRUE(can.ok());
  // Having nothing to roll back to is a normal answer, false, and not an error. Only the rollback
  // itself fails.
  EXPECT_FALSE(*can);
  Error err = fw.rollbackFirmware();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "there is no rollback firmware file");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"zivarar"});

  // A file named after another version is enough to allow a rollback; the updater need not have
  // put it there itself.
  dir.Write("zivarar_1.29.0", "old build");
  EXPECT_TRUE(*fw.isRollbackable());
  ASSERT_FALSE(fw.rollbackFirmware());
  EXPECT_EQ(dir.Read("zivarar"), "old build");
  EXPECT_EQ(dir.Read(kBackup), kRunning);
  // The backup of the running build now lies in the folder, but it does not count as a rollback
  // file.
  EXPECT_FALSE(*fw.isRollbackable());
  EXPECT_TRUE(logs.Has("file zivarar_1.29.0 does not exist in directory ./"));

  // An update after the rollback still keeps the running build's backup.
  server.PublishOwn("1.31.0", "newer");
  ASSERT_TRUE(fw.firmwareUpdate(VersionUrl()).ok());
  // The update replaced "old build", which must not overwrite the backup written by the rollback.
  EXPECT_EQ(dir.Read(kBackup), kRunning);
}

TEST_F(FirmwareFixture, SecondRequestIsRefusedWhileOneRuns) {
  server.PublishOwn("1.31.0", std::string(200000, 's'), Serve::kStall);
  api::DownloadLimits limits;
  // Longer than the 5 second wait below, so the first update cannot give up before the second is
  // tried.
  limits.stall_ms = 30000;
  FirmwareUpdater fw = Updater(limits);
  auto first = std::async(std::launch::async, [&] { return fw.firmwareUpdate(VersionUrl()); });
  // A request under /files/ shows that the first update has read the version file and is now in
  // the transfer. Without this wait the second call could get in first.
  ASSERT_TRUE(server.WaitFor([](const auto& reqs) {
    return std::any_of(reqs.begin(), reqs.end(), [](const auto& r) { return r.path.rfind("/files/", 0) == 0; });
  }, 5s));
  auto second = fw.firmwareUpdate(VersionUrl());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "another update or rollback is in progress");
  // Updates and rollbacks exclude each other too, and the refused call returns at once instead of
  // queueing.
  EXPECT_EQ(fw.rollbackFirmware().text(), "another update or rollback is in progress");
  server.Stop();  // ends the stalled transfer
  // Waits until the first update has returned, so its temporary file is cleaned up before the
  // folder is listed.
  auto r = first.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(dir.Read("zivarar"), kRunning);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"zivarar"});
}

TEST(VersionQuery, ReportsTheGateAndTheRecord) {
  testing::TempDir dir;
  const std::string path = dir.File(kVersionRecordFile);
  ASSERT_FALSE(WriteVersionZivarar({"a", "b", "c", "d"}, path));
  auto v = getZivararVersionHandler("G01", "Mall", path);
  ASSERT_TRUE(v.ok());
  // The expected text is "G01" + "Mall" + "a" + "d": the gate, the location, and the first and
  // last fields of the record.
  EXPECT_EQ(v->gate + v->location + v->record.zivararCurrent + v->record.feOta, "G01Mallad");
  testing::LogCapture logs;
  // A folder at the path can neither be read as a record nor be created as an empty one, which
  // forces the error path.
  std::filesystem::create_directory(dir.File("dir"));
  EXPECT_FALSE(getZivararVersionHandler("G01", "Mall", dir.File("dir")).ok());
  EXPECT_TRUE(logs.Has("Failed to read manless version: "));
}

}  // namespace
}  // namespace zivarar::control
