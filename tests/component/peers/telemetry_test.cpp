#include "peers/telemetry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fake_cloud.h"
#include "lane.h"
#include "support/scoped_env.h"
#include "support/log_capture.h"
#include "support/scoped_platform.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Numbers are rounded to two decimals, so 51.234 becomes 51.23. Nine flags produce ten keys in the
// indicator text, so the flags do not map one to one onto it. The texts are compared byte for
// byte, including the space after the colon that the resource text has and the indicator text
// lacks.
TEST(TelemetryTexts, MessagesHaveTheBridgeShapes) {
  EXPECT_EQ(ResourceMessage(12.5, 40, 51.234), "{\"cpu\": 12.50, \"memory\": 40.00, \"temperature\": 51.23}");
  EXPECT_EQ(IndicatorMessage(true, false, true, false, true, false, true, false, true),
            "{\"loop_1\":true,\"loop_2\":false,\"payment_reader\":true,\"qr_reader\":false,\"printer\":true,"
            "\"button_1\":false,\"button_2\":true,\"limit_top\":true,\"limit_down\":false,\"network\":true}");
  auto e = BridgeEntry("RESOURCES", "{}");
  EXPECT_EQ(e["tag"], "RESOURCES");
  EXPECT_EQ(e["message"], "{}");
  EXPECT_EQ(e["timestamp"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS
}

// Board statistics files under a temporary folder.
class TelemetryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep folders apart when tests run in parallel
    // processes.
    dir = fs::temp_directory_path() / ("zivarar-tel-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    paths.proc_stat = (dir / "stat").string();
    paths.meminfo = (dir / "meminfo").string();
    paths.thermal = (dir / "temp").string();
    WriteFiles();
    bridge.Start();
    cloud.Start();
  }
  // Restores the baseline in all three files. The failure table calls it again before each case
  // because some cases delete or spoil a file.
  void WriteFiles() {
    // Two cores.
    WriteStat({{100, 0, 100, 800, 0}, {0, 0, 0, 1000, 0}});
    // Half of the total is free and the other amounts are zero, so the used share is (2097152 -
    // 1048576) / 2097152 = 50 %.
    std::ofstream(paths.meminfo) << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\nBuffers: 0 kB\nCached: 0 kB\n"
                                    "SReclaimable: 0 kB\n";
    // The value is in thousandths of a degree: 51234 reads as 51.234.
    std::ofstream(paths.thermal) << "51234\n";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Opening the stream truncates the file, so each call replaces the whole sample. Each core gives
  // five counters and the line is padded with five zeros to the kernel's ten columns. The summary
  // line named "cpu" holds unrelated numbers: a reader that counted it as a core would return
  // three shares instead of two.
  void WriteStat(const std::vector<std::vector<int>>& cores) {
    std::ofstream f(paths.proc_stat);
    f << "cpu  1 2 3 4 5 6 7 8 9 10\n";
    for (size_t i = 0; i < cores.size(); ++i) {
      f << "cpu" << i;
      for (int v : cores[i]) f << " " << v;
      f << " 0 0 0 0 0\n";
    }
    f << "intr 1 2 3\nctxt 5\n";
  }
  // Telemetry takes this client as a raw pointer, so the caller keeps the returned owner alive
  // longer than the Telemetry object.
  std::unique_ptr<api::ApiClient> Client(const std::string& bridge_url) {
    auto c = std::make_unique<api::ApiClient>(api::ApiClientConfig{cloud.url(), 5, "u", "p", 0});
    c->SetBrideBaseUrl(bridge_url);
    return c;
  }
  fs::path dir;
  TelemetryPaths paths;
  sim::FakeBridge bridge;
  sim::FakeCloud cloud;
};

TEST_F(TelemetryFixture, CpuShareIsSinceThePreviousSample) {
  // The constructor stores the baseline sample, which is why the file is rewritten only after this
  // line. A null client is enough here because nothing is sent.
  Telemetry t(nullptr, [] { return std::string("G01"); }, paths);
  // Core 0: +50 busy of +100; core 1: +100 busy of +100.
  WriteStat({{150, 0, 100, 850, 0}, {100, 0, 0, 1000, 0}});
  auto per = t.GetCPUUsage();
  ASSERT_TRUE(per.ok()) << per.error().text();
  ASSERT_EQ(per->size(), 2u);
  EXPECT_DOUBLE_EQ((*per)[0], 50.0);
  EXPECT_DOUBLE_EQ((*per)[1], 100.0);
  // Nothing changed since: 0 % (no division by zero).
  auto avg = t.GetCPUUsageAvg();
  ASSERT_TRUE(avg.ok());
  // GetCPUUsage and GetCPUUsageAvg share one previous sample. Measured against the baseline from
  // construction, the average would have been 75.
  EXPECT_DOUBLE_EQ(*avg, 0.0);
  auto mem = t.GetMemoryUsageAvg();
  ASSERT_TRUE(mem.ok());
  EXPECT_DOUBLE_EQ(*mem, 50.0);
  auto temp = t.GetCPUTemperature();
  ASSERT_TRUE(temp.ok());
  EXPECT_DOUBLE_EQ(*temp, 51.234);
}

// Uses the default paths, so it needs a Linux kernel's statistics. Two samples taken this close
// together may show no progress, hence 0 is accepted. The temperature is not read, so no thermal
// sensor is required.
TEST(TelemetryBoard, ReadsTheKernelStatistics) {
  Telemetry t(nullptr, [] { return std::string("G01"); });
  auto per = t.GetCPUUsage();
  ASSERT_TRUE(per.ok()) << per.error().text();
  ASSERT_FALSE(per->empty());
  for (double v : *per) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 100.0);
  }
  auto mem = t.GetMemoryUsageAvg();
  ASSERT_TRUE(mem.ok()) << mem.error().text();
  EXPECT_GT(*mem, 0.0);
  EXPECT_LT(*mem, 100.0);
}

TEST_F(TelemetryFixture, ResourceEntryReachesTheBridge) {
  auto client = Client(bridge.url());
  Telemetry t(client.get(), [] { return std::string("G01"); }, paths);
  t.SetConnectivityCheck([] { return true; });
  // Core 0 is busy for 50 of 100 ticks and core 1 for 25 of 100, so the message carries the mean
  // of 50 and 25, 37.50.
  WriteStat({{150, 0, 100, 850, 0}, {25, 0, 0, 1075, 0}});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the send succeeded.
  ASSERT_FALSE(t.sendHardwareResource());
  auto reqs = bridge.RequestsTo("/api/gate_log");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["gate"], "G01");
  ASSERT_EQ(body["data"].size(), 1u);
  EXPECT_EQ(body["data"][0]["tag"], "RESOURCES");
  EXPECT_EQ(body["data"][0]["message"], "{\"cpu\": 37.50, \"memory\": 50.00, \"temperature\": 51.23}");
  // rfind with position 0 matches at the start only, which makes this a prefix test.
  EXPECT_EQ(reqs[0].Header("Authorization").rfind("Bearer", 0), 0u);

  // The argument order differs from the key order in the text: the fourth flag is false here, yet
  // the fourth key, qr_reader, is expected to be true.
  ASSERT_FALSE(t.sendIndicatorToBridge(true, false, true, false, true, true, true, true, false, false));
  reqs = bridge.RequestsTo("/api/gate_log");
  ASSERT_EQ(reqs.size(), 2u);
  body = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(body["data"][0]["tag"], "INDICATOR");
  EXPECT_EQ(body["data"][0]["message"],
            "{\"loop_1\":true,\"loop_2\":false,\"payment_reader\":true,\"qr_reader\":true,\"printer\":true,"
            "\"button_1\":false,\"button_2\":false,\"limit_top\":true,\"limit_down\":false,\"network\":true}");
}

TEST_F(TelemetryFixture, FailuresSendNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool connected;
    std::string bridge_url;
    // Only the start of the error is compared, since the rest can hold a path or a system message.
    const char* error_prefix;
  };
  std::string down = "http://127.0.0.1:" + std::to_string(sim::FreePort());
  const Case cases[] = {
      {"thermal file missing", [&] { fs::remove(paths.thermal); }, true, bridge.url(), "open "},
      {"thermal file not a number", [&] { std::ofstream(paths.thermal) << "hot\n"; }, true, bridge.url(),
       "strconv.Atoi"},
      {"meminfo missing", [&] { fs::remove(paths.meminfo); }, true, bridge.url(), "open "},
      {"stat missing", [&] { fs::remove(paths.proc_stat); }, true, bridge.url(), "open "},
      {"no internet", [] {}, false, bridge.url(), "no internet connection"},
      {"bridge down", [] {}, true, down, "error send data: error sending request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: restore the files, forget old requests, then arrange the fault. Arranging
    // first would let WriteFiles undo it. The fault is also in place before Telemetry is built, so
    // a missing stat file must not break the constructor but surface at the send.
    WriteFiles();
    bridge.ClearRequests();
    c.arrange();
    auto client = Client(c.bridge_url);
    Telemetry t(client.get(), [] { return std::string("G01"); }, paths);
    t.SetConnectivityCheck([&] { return c.connected; });
    Error err = t.sendHardwareResource();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.error_prefix, 0), 0u) << err.text();
    EXPECT_EQ(bridge.CountTo("/api/gate_log"), 0u);
  }
  auto client = Client(bridge.url());
  Telemetry t(client.get(), [] { return std::string("G01"); }, paths);
  // No connectivity check was set on this object, and the send is expected to be refused like the
  // offline case above.
  Error err = t.sendIndicatorToBridge(true, true, true, true, false, true, true, true, true, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no internet connection");
  EXPECT_EQ(bridge.CountTo("/api/gate_log"), 0u);
}

// An outage of the bridge is logged once, naming the bridge, and its end once.
TEST_F(TelemetryFixture, BridgeOutageIsLoggedOncePerOutage) {
  testing::LogCapture logs;
  auto client = Client(bridge.url());
  Telemetry t(client.get(), [] { return std::string("G01"); }, paths);
  t.SetConnectivityCheck([] { return true; });
  auto send = [&] { return t.sendIndicatorToBridge(true, false, true, false, true, true, true, true, false, false); };
  const std::string gone = "http://127.0.0.1:" + std::to_string(sim::FreePort());
  ASSERT_FALSE(send());
  client->SetBrideBaseUrl(gone);  // the bridge is down
  // Indicator and resource sends share one outage state: six failures from two methods must give a
  // single log line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(send());
    EXPECT_TRUE(t.sendHardwareResource());
  }
  EXPECT_EQ(logs.Count("bridge " + gone + " does not take log entries: error sending request: "), 1u) << logs.All();
  client->SetBrideBaseUrl(bridge.url());
  ASSERT_FALSE(send());
  ASSERT_FALSE(send());
  EXPECT_EQ(logs.Count("bridge " + bridge.url() + " takes log entries again"), 1u) << logs.All();
  // A reply that is not the bridge's shape is a failure too.
  bridge.Queue("POST", "/api/gate_log", sim::Reply{200, "[1,2]"});
  // The status is 200 but the body is an array, so decoding fails. This opens a second outage,
  // which is logged again with its own reason.
  EXPECT_TRUE(send());
  EXPECT_EQ(logs.Count("does not take log entries: error decoding response JSON: "), 1u) << logs.All();
}

TEST_F(TelemetryFixture, ReporterSendsOnItsTicker) {
  auto client = Client(bridge.url());
  testing::LogCapture logs;
  {
    Telemetry t(client.get(), [] { return std::string("G01"); }, paths);
    t.SetConnectivityCheck([] { return true; });
    PeriodicWork work;  // ends before t
    t.loggerHandlerRoutine(work, 50ms);
    EXPECT_TRUE(logs.Has("Logger server begin"));
    EXPECT_TRUE(bridge.WaitForCount("/api/gate_log", 2, 5s));
  }
}

using testing::ScopedEnv;

// An answer with status 500 still proves that the network works. The check fails when nothing
// answers, as on the unused port in the second block.
TEST_F(TelemetryFixture, ConnectivityCheckUsesTheOverrideAndAnyAnswer) {
  {
    bridge.Queue("GET", "/generate_204", sim::Reply{500, ""});
    testing::ScopedPlatform platform([&](Platform& p) { p.connectivityUrl = bridge.url() + "/generate_204"; });
    EXPECT_EQ(ConnectivityUrl(), bridge.url() + "/generate_204");
    EXPECT_TRUE(checkInternetConnection());
    EXPECT_EQ(bridge.CountTo("/generate_204"), 1u);
  }
  {
    testing::ScopedPlatform platform(
        [&](Platform& p) { p.connectivityUrl = "http://127.0.0.1:" + std::to_string(sim::FreePort()) + "/x"; });
    EXPECT_FALSE(checkInternetConnection());
  }
}

TEST_F(TelemetryFixture, JournalQueryRunsJournalctlWithoutAShell) {
  // A fake journalctl first on PATH that records its arguments one per line.
  fs::create_directories(dir / "bin");
  const std::string args_file = (dir / "args").string();
  {
    std::ofstream f(dir / "bin" / "journalctl");
    // The script writes each argument on its own line, so a value split at its spaces would show
    // up as extra lines.
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_file << "'\n"
      << "printf 'a [CONTROL]: one\\nb [UI     ]: two\\nc [CONTROL]: three\\n'\n";
  }
  fs::permissions(dir / "bin" / "journalctl", fs::perms::owner_all);
  ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  testing::LogCapture logs;

  // Both values hold shell syntax that would create a file if a shell evaluated them. The checks
  // below expect neither file and expect the texts to arrive unchanged.
  const std::string since = "2025-01-01 10:00:00; touch " + (dir / "pwned").string();
  const std::string until = "$(touch " + (dir / "pwned2").string() + ") `id`";
  auto all = GrepJournalCtl("zivarar.service", since, until, "all");
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(*all, "a [CONTROL]: one\nb [UI     ]: two\nc [CONTROL]: three\n");
  std::ifstream f(args_file);
  std::vector<std::string> got;
  for (std::string l; std::getline(f, l);) got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{"--user", "-u", "zivarar.service", "--since=" + since, "--until=" + until}));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned2"));
  EXPECT_TRUE(logs.Has("zivarar.service | " + since + " | " + until + " | all"));

  auto control = GrepJournalCtl("zivarar.service", "a", "b", "control");
  ASSERT_TRUE(control.ok());
  // The "control" filter keeps the lines tagged [CONTROL] and drops the [UI     ] line, while
  // "all" returned the three lines.
  EXPECT_EQ(*control, "a [CONTROL]: one\nc [CONTROL]: three\n");

  // A failing journalctl is an error with the command line logged.
  {
    // Rewriting the file keeps its execute permission, so it is not set again.
    std::ofstream f2(dir / "bin" / "journalctl");
    f2 << "#!/bin/sh\necho 'No journal files were found.' >&2\nexit 1\n";
  }
  auto failed = GrepJournalCtl("zivarar.service", "a", "b", "all");
  ASSERT_FALSE(failed.ok());
  // The error text carries the exit status alone, without what the script wrote to stderr.
  EXPECT_EQ(failed.error().text(), "exit status 1");
  EXPECT_TRUE(logs.Has("Error Execute command: journalctl --user -u zivarar.service --since=a --until=b"));

  // A text that looks like an option stays the value of --since.
  {
    std::ofstream f3(dir / "bin" / "journalctl");
    f3 << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_file << "'\n";
  }
  ASSERT_TRUE(GrepJournalCtl("zivarar.service", "--output=json", "-n 1", "all").ok());
  std::ifstream f4(args_file);
  got.clear();
  for (std::string l; std::getline(f4, l);) got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{"--user", "-u", "zivarar.service", "--since=--output=json", "--until=-n 1"}));

  // Endless output is cut at whole lines, with a note.
  {
    std::ofstream f5(dir / "bin" / "journalctl");
    // With exec, yes takes over the shell's process, so stopping the child stops the output
    // itself. The query has to end it, because it does not finish by itself.
    f5 << "#!/bin/sh\nexec yes 'x [CONTROL]: line'\n";
  }
  auto cut = GrepJournalCtl("zivarar.service", "a", "b", "all");
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  // The extra 100 bytes leave room for the note. Each line is 18 bytes, so 233016 whole lines fill
  // 4194288 of the 4194304 bytes and the 16 bytes of the next, partial line must be dropped.
  EXPECT_LE(cut->size(), kJournalLimits.max_output + 100);
  const std::string tail = "x [CONTROL]: line\n[output cut at 4194304 bytes: ask for a shorter time range]\n";
  // Without this guard a short result would make the subtraction below wrap around.
  ASSERT_GE(cut->size(), tail.size());
  EXPECT_EQ(cut->substr(cut->size() - tail.size()), tail);
}

TEST(JournalQuery, MissingJournalctlIsAnError) {
  const char* old = std::getenv("PATH");
  // The text is copied because setenv may invalidate the pointer that getenv returned. PATH is put
  // back before the assertions, so a failed one cannot leave later tests with the broken value.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-zivarar-path", 1);
  auto r = GrepJournalCtl("zivarar.service", "a", "b", "all");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("executable file not found"), std::string::npos);
}

}  // namespace
}  // namespace zivarar::control
