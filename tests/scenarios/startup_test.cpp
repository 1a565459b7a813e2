// Start-up of the real controller in the virtual lane.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

#include "base/exec.h"
#include "base/timefmt.h"
#include "lane.h"
#include "support/notify_socket.h"

namespace zivarar::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The login check compares the password with what the controller sent, so it has to be the one in
// the lane's config.yaml. The card key is only searched for as absent, so that check means
// something only while this text is the key the lane is given.
const char* kPassword = "sim-secret-pass";
const char* kCardKey = "SIMKEY-0123456789ABCDEF";

LaneOptions Options(int timeout_s = 3) {
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  o.timeout_s = timeout_s;
  return o;
}

// Reads the bytes as they are, escape codes included. A file that cannot be opened gives the same
// empty text as an empty one, so a caller that needs the file to exist has to check that first.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LaneStartup, EntryLaneStartsWithTheDocumentedLines) {
  VirtualLane lane(Options());
  std::string today = FormatLocal(Clock::now(), "%Y-%m-%d");
  ASSERT_TRUE(lane.StartController());
  // This is the last of the lines searched for below; once it is out, the earlier ones are in the
  // output too and one copy of it is enough for the ordered search.
  ASSERT_TRUE(lane.WaitForOutput("[CONTROL]: LogCSVService initialized with file path: log_failed_transaction.csv", 20s))
      << lane.Output();
  std::string out = lane.Output();

  // In this order.
  size_t at = 0;
  // Each search starts where the previous one hit, so a line that appears only before its
  // predecessor counts as missing. The escape code and newline at the end of a text pin the end of
  // the line: "Pin Loop1: 17" followed by them cannot match a pin 170.
  for (const char* line :
       {"[MAIN   ]: zivarar ver1.30.0-staging-dateIn\x1b[0m\n", "[MAIN   ]: change log: Change set date in parameter",
        "[MAIN   ]: ----------------------------------------\x1b[0m\n", "[CLIENT ]: Cloud API login success",
        "[CLIENT ]: API created", "[CLIENT ]: Get parameter success", "[CONTROL]: Pin Loop1: 17\x1b[0m\n",
        "[CONTROL]: Relay Open Duration: 300 ms", "[CONTROL]: LogCSVService initialized"}) {
    size_t pos = out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = pos;
  }
  // The ordered search is content with a first hit and would let a repeated line pass, hence the
  // separate count.
  EXPECT_EQ(lane.CountOutput("Pin Loop1: 17"), 1u);
  // The USB ids also as lsusb shows them.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[CONTROL\]: QR USB id: [0-9a-f]{4}:[0-9a-f]{4})"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[CONTROL\]: Printer USB id: [0-9a-f]{4}:[0-9a-f]{4})"))) << out;
  // The MAIN logger has no style; the others are styled.
  EXPECT_NE(out.find("\x1b[m["), std::string::npos);
  EXPECT_NE(out.find("\x1b[37m["), std::string::npos);

  // The daily file of the gate, in the plain line form.
  auto log_file = std::filesystem::path(lane.workdir()) / "log_files" / (today + ":G01.txt");
  // Fatal, because ReadAll would turn an absent file into an empty text and the failures after it
  // would hide the cause.
  ASSERT_TRUE(std::filesystem::exists(log_file)) << log_file;
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(lane.workdir()) / "log_STI"));
  std::string text = ReadAll(log_file);
  // Levels are padded to five characters, so INFO and WARN carry a blank before the bracket and
  // ERROR does not. Logger names are capitals followed by padding, as in "[MAIN   ]" or
  // "[CONTROL]".
  const std::regex line_re(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(INFO |WARN |ERROR)\] \[[A-Z]+ *\]: .*)");
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    // The ".*" at the end of the pattern also accepts escape characters, so a colour code inside
    // the message has to be looked for on its own.
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    ++n;
  }
  // Without a lower bound an empty file would pass, as the loop would have checked nothing.
  EXPECT_GT(n, 10);
  EXPECT_NE(text.find("] [INFO ] [MAIN   ]: zivarar ver1.30.0-staging-dateIn\n"), std::string::npos);
  EXPECT_NE(text.find("] [INFO ] [CONTROL]: Pin Loop1: 17\n"), std::string::npos);
  EXPECT_NE(text.find("] [INFO ] [CLIENT ]: Get parameter success\n"), std::string::npos);

  // Login went out with the configured credentials; the secrets are nowhere else.
  auto logins = lane.cloud.RequestsTo("/api/v1/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Field("password"), kPassword);
  // at(0) throws when no such request was recorded, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(lane.cloud.RequestsTo("/api/v2/gate/list").at(0).Header("Authorization"), "Bearer sim-token-1");
  // The process is ended before the search so that neither the output nor the files grow
  // meanwhile. The output is then fetched again, because the earlier copy stops at the start-up
  // lines.
  lane.Kill();
  out = lane.Output();
  for (const char* secret : {kPassword, kCardKey}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    for (const auto& e : std::filesystem::recursive_directory_iterator(lane.workdir())) {
      // config.yaml is where the credentials are configured, so it is the one file allowed to hold
      // them. Entries that are not regular files are passed over; opening a pipe, for example,
      // could block.
      if (!e.is_regular_file() || e.path().filename() == "config.yaml") continue;
      EXPECT_EQ(ReadAll(e.path()).find(secret), std::string::npos) << secret << " in " << e.path();
    }
  }
}

// Start-ups that cannot get the lane's parameters end with status 1.
TEST(LaneStartup, WithoutParametersTheProcessEndsWithStatusOne) {
  // setup runs on a lane that is built but not yet started, so it can still change the cloud's
  // replies and config.yaml before the controller reads them.
  struct Case {
    const char* name;
    int timeout_s;
    std::function<void(VirtualLane&)> setup;
    std::vector<std::string> expect;  // each exactly once in the output
  };
  // The texts are cut so that each matches one line only. In the first case "[CONTROL]: location
  // closed" with the escape code behind it does not match the longer ERROR line, where the same
  // words follow "answered: " and end in a semicolon.
  std::vector<Case> cases = {
      {"status 0", 3,
       [](VirtualLane& l) { l.cloud.SetGateListReply(Reply{200, R"({"status":0,"message":"location closed"})"}); },
       {"[CLIENT ]: Get parameter failed\x1b", "[CONTROL]: location closed\x1b",
        "[ERROR] [CONTROL]: lane parameters not obtained: the cloud (base_url, user_name, password in "
        "config.yaml) answered: location closed; cannot start\x1b"}},
      {"gate id absent", 3,
       [](VirtualLane& l) { l.cloud.SetGates(json::array({EntryLaneGate("G02", l.endpoints())})); },
       {"[CLIENT ]: Gate with gate_id G01 not found", "[CONTROL]: Gate with gate_id G01 not found",
        "[ERROR] [CONTROL]: lane parameters not obtained: gate G01 (gate in config.yaml) is not in the cloud's "
        "gate list of location 7 (location in config.yaml); cannot start\x1b"}},
      {"missing keys", 3,
       [](VirtualLane& l) {
         // Two keys are taken out at once to show that the check goes on after the first missing
         // one and names both.
         json g = ExitLaneGate("G01", l.endpoints());
         g["property_list"].erase("ip");
         g["property_list"].erase("qr_vid");
         l.cloud.SetGates(json::array({g}));
       },
       {"[CLIENT ]: missing required parameter: qr_vid\x1b", "[CLIENT ]: missing required parameter: ip\x1b",
        "[CONTROL]: lane parameters not obtained: the cloud's gate list entry of G01 lacks or misstates the "
        "properties named above; cannot start\x1b"}},
      // Values the lane cannot run with end start-up like a missing key, named in an ERROR
      // line: no lane of no type, no two wires on GPIO 0, no 273 driving GPIO 17.
      {"pin the SoC lacks", 3,
       [](VirtualLane& l) {
         // 273 is 256 + 17: cut to eight bits it would become 17, a valid GPIO, so the range has
         // to be checked on the full number.
         json g = EntryLaneGate("G01", l.endpoints());
         g["property_list"]["pinout_relay1"] = "273";
         l.cloud.SetGates(json::array({g}));
       },
       {"[ERROR] [CLIENT ]: invalid parameter: pinout_relay1: 273 is not a GPIO of the board (0 to 53)\x1b"}},
      {"not a decimal integer", 3,
       [](VirtualLane& l) {
         // Both texts begin with digits, so a parser that stops at the first other character would
         // take them as 17 and 3. Two bad values in one entry also show that each gets its own
         // line.
         json g = EntryLaneGate("G01", l.endpoints());
         g["property_list"]["pinout_loop1"] = "17.0";
         g["property_list"]["relay_open_duration"] = "3e2";
         l.cloud.SetGates(json::array({g}));
       },
       {"[ERROR] [CLIENT ]: invalid parameter: pinout_loop1: \"17.0\" is not a decimal integer\x1b",
        "[ERROR] [CLIENT ]: invalid parameter: relay_open_duration: \"3e2\" is not a decimal integer\x1b"}},
      {"gate field of the wrong type", 3,
       [](VirtualLane& l) {
         json g = EntryLaneGate("G01", l.endpoints());
         g["type"] = json::array({"in"});
         l.cloud.SetGates(json::array({g}));
       },
       {"[ERROR] [CLIENT ]: invalid parameter: type: a JSON array, not a text\x1b"}},
      {"cloud unreachable", 3,
       [](VirtualLane& l) {
         // Only the cloud's address is changed, to a local port picked as free, so connections are
         // refused. The expected texts show that the gate list is still asked for after the failed
         // login; the second one stops before the port, which differs from run to run.
         std::string yaml = l.DefaultConfigYaml();
         std::string from = l.cloud.url(), to = "http://127.0.0.1:" + std::to_string(FreePort());
         yaml.replace(yaml.find(from), from.size(), to);
         l.WriteFile("config.yaml", yaml);
       },
       {"[CLIENT ]: Login failed\x1b", "[CLIENT ]: Get parameter failed: Get \"http://127.0.0.1:"}},
      {"not JSON", 3,
       [](VirtualLane& l) { l.cloud.SetGateListReply(Reply{200, "<html>maintenance</html>", "text/html"}); },
       {"[CLIENT ]: Get parameter failed: "}},
      {"silent past timeout", 1,
       [](VirtualLane& l) {
         // The reply is well formed but comes after 2.5 s, past this case's limit of 1 s. If it
         // were waited for, its empty gate list would lead to the "not found" message and not to
         // the expected request error.
         Reply r{200, R"({"status":1,"data":{"gate_list":[]}})"};
         r.delay_ms = 2500;
         l.cloud.SetGateListReply(r);
       },
       {"[CLIENT ]: Get parameter failed: Get \"http://127.0.0.1:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualLane lane(Options(c.timeout_s));
    c.setup(lane);
    ASSERT_TRUE(lane.StartController());
    auto st = lane.WaitExit(20s);
    ASSERT_TRUE(st.has_value()) << lane.Output();
    EXPECT_EQ(*st, 1) << lane.Output();
    for (const auto& e : c.expect) EXPECT_EQ(lane.CountOutput(e), 1u) << e << "\n" << lane.Output();
    EXPECT_EQ(lane.CountOutput("Get parameter success"), 0u);
    // In a good start the pin lines follow the parameters, so none may appear here.
    EXPECT_EQ(lane.CountOutput("Pin Loop1"), 0u);
    // Whatever the cause, one line says the lane does not start.
    EXPECT_EQ(lane.CountOutput("[CONTROL]: lane parameters not obtained: "), 1u) << lane.Output();
    EXPECT_EQ(lane.CountOutput("; cannot start\x1b"), 1u) << lane.Output();
    if (std::string(c.name) == "missing keys") {
      EXPECT_EQ(lane.CountOutput("missing required parameter: "), 2u);
      std::string out = lane.Output();
      // setup erased ip first, and ip also sorts first, so this order can only come from the
      // controller's own sequence of checks.
      EXPECT_LT(out.find("parameter: qr_vid"), out.find("parameter: ip"));
    }
  }
}

// An unreadable config.yaml is explained on standard error, where a technician starting
// the program by hand looks (the log folders do not exist yet): what is wrong, with the
// line and column of a YAML mistake, and that the lane does not start.
TEST(LaneStartup, UnusableConfigEndsWithAClearMessage) {
  const std::string head = "zivarar: config.yaml is missing, empty or not valid YAML (";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no config.yaml
    const char* why;
  } cases[] = {
      {"missing", nullptr, "open config.yaml: No such file or directory"},
      {"empty", "", "the file is empty"},
      {"only comments", "# base_url: http://127.0.0.1:1\n", "no keys in it"},
      {"not YAML", "base_url: [unclosed\n\t- :\n", "yaml-cpp: error at line 2, column 4: end of sequence flow not found"},
      {"a tab indents a key", "base_url: http://127.0.0.1:1\n\tgate: G01\n",
       "yaml-cpp: error at line 2, column 1: illegal tab when looking for indentation"},
      {"a list, not keys", "- base_url\n- gate\n", "config is not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = head + c.why + "); cannot start\n";
    VirtualLane lane(Options());
    // Only a null content removes the file; the "empty" case is a valid pointer and goes through
    // WriteFile.
    if (c.content) lane.WriteFile("config.yaml", c.content);
    else std::filesystem::remove(std::filesystem::path(lane.workdir()) / "config.yaml");
    ASSERT_TRUE(lane.StartController());
    auto st = lane.WaitExit(20s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 1) << lane.Output();
    EXPECT_EQ(lane.CountOutput(line), 1u) << lane.Output();
    // The configuration is judged before any request is made and before the version line is
    // logged.
    EXPECT_EQ(lane.cloud.Requests().size(), 0u);
    EXPECT_EQ(lane.CountOutput("zivarar ver"), 0u);
    // Standard error alone, as a program started by hand shows it.
    auto run = RunCommand({"sh", "-c", "cd \"$1\" && \"$2\" 2>&1 >/dev/null; echo \"status $?\"", "sh",
                           lane.workdir(), ZIVARAR_BINARY},
                          true, std::chrono::milliseconds(20000));
    ASSERT_TRUE(run.ok()) << run.error().text();
    // Compared as a whole, so any further text on standard error fails the test.
    EXPECT_EQ(run->out, line + "status 1\n");
  }
}

// A config.yaml that parses but that the lane cannot run with: each problem named by its
// key, then one line saying why the process stops; nothing reaches the cloud.
TEST(LaneStartup, ConfigMistakesAreNamedByKey) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // of the default config.yaml
    std::vector<std::string> expect;
  } cases[] = {
      {"timeout with a unit",
       [](const std::string& y) { return std::regex_replace(y, std::regex("timeout: [0-9]+"), "timeout: 15s"); },
       {"config.yaml: timeout: \"15s\" is not a whole number of seconds\n",
        "zivarar: config.yaml is not usable (timeout); cannot start\n"}},
      {"base_url without scheme and gate missing",
       [](const std::string& y) {
         // The inner replacement strips the scheme and the outer one deletes the gate line with
         // its newline. Both mistakes must be reported in one run, and the closing line lists both
         // keys.
         return std::regex_replace(std::regex_replace(y, std::regex("base_url: http://"), "base_url: "),
                                   std::regex("gate: .*\n"), "");
       },
       {"has no http:// or https:// scheme\n", "config.yaml: gate is missing\n",
        "zivarar: config.yaml is not usable (gate, base_url); cannot start\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualLane lane(Options());
    lane.WriteFile("config.yaml", c.edit(lane.DefaultConfigYaml()));
    ASSERT_TRUE(lane.StartController());
    auto st = lane.WaitExit(20s);
    ASSERT_TRUE(st.has_value()) << lane.Output();
    EXPECT_EQ(*st, 1) << lane.Output();
    for (const auto& e : c.expect) EXPECT_EQ(lane.CountOutput(e), 1u) << e << "\n" << lane.Output();
    EXPECT_EQ(lane.cloud.Requests().size(), 0u);
    EXPECT_EQ(lane.CountOutput("zivarar ver"), 0u);
  }
}

// An unknown key is only warned of, and a trailing "/" on base_url does not double the slash.
TEST(LaneStartup, UnknownKeyWarnsAndTrailingSlashIsTakenOff) {
  VirtualLane lane(Options());
  // The misspelt key points at an address other than the fake cloud's, so taking it for base_url
  // would make the login miss.
  std::string yaml = lane.DefaultConfigYaml() + "base_ulr: http://127.0.0.1:1\n";
  // The slash goes in at the end of the first line, so base_url has to stay the first line of the
  // default config.yaml.
  yaml.insert(yaml.find('\n'), "/");
  lane.WriteFile("config.yaml", yaml);
  ASSERT_TRUE(lane.StartController());
  ASSERT_TRUE(lane.WaitForOutput("[CLIENT ]: Get parameter success", 20s)) << lane.Output();
  EXPECT_EQ(lane.CountOutput("config.yaml: unknown key base_ulr (ignored)\n"), 1u) << lane.Output();
  auto requests = lane.cloud.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, "/api/v1/login");
  // rfind with position 0 tests only the start of the path: a base ending in "/" joined to
  // "/api/v1/login" would give "//api/v1/login".
  for (const auto& r : requests) EXPECT_EQ(r.path.rfind("//", 0), std::string::npos) << r.path;
}

// Under systemd: READY once the lane serves, then watchdog pings while it samples.
TEST(LaneStartup, UnderTheServiceManagerItSaysReadyAndPingsTheWatchdog) {
  // The leading "@" names a socket in Linux's abstract namespace, which leaves no file behind; the
  // process id keeps test processes running side by side apart. The socket has to exist before the
  // controller starts, or READY could be lost.
  testing::NotifySocket sm("@zivarar-lane-notify-" + std::to_string(::getpid()));
  ASSERT_TRUE(sm.ok());
  LaneOptions o = Options();
  o.env["NOTIFY_SOCKET"] = sm.path();
  // In microseconds, so 0.9 s: short enough for a ping to arrive well within the 10 s allowed
  // below.
  o.env["WATCHDOG_USEC"] = "900000";
  VirtualLane lane(o);
  ASSERT_TRUE(lane.StartController());
  // Takes the next message whatever it says, so READY has to be the first one sent, with the
  // status in the same message.
  auto ready = sm.Receive(60s);
  ASSERT_TRUE(ready.has_value()) << lane.Output();
  EXPECT_EQ(ready->rfind("READY=1\nSTATUS=lane G01 (in): ", 0), 0u) << *ready;
  ASSERT_TRUE(lane.WaitInputsWatched(20s));
  EXPECT_TRUE(sm.ReceiveWith("WATCHDOG=1", 10s));
  // A vehicle on loop 1 shows in the status line.
  lane.field().SetLoop1(true);
  auto status = sm.ReceiveWith("last vehicle 20", 20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("; cloud reachable"), std::string::npos) << *status;
}

}  // namespace
}  // namespace zivarar::sim
