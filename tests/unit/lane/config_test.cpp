/*
 * Exercises the lane's configuration reading, checking and rewriting, then the Flag and
 * Transaction records. The file tests write YAML or JSON into a temporary directory, load it with
 * NewConfig or CheckConfigFile, and compare the fields and the captured console lines. Round trips
 * pass a record through UpdateConfig and load the result again, so writer and reader have to
 * agree. CheckConfigText is tested on plain strings, with its problems and warnings compared word
 * for word and in order. The record tests use no files: they fill the fields, call Reset, Copy,
 * Compare or a claim, and look at what changed and what survived.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

#include "base/config.h"
#include "lane/flag.h"
#include "lane/transaction.h"
#include "support/console_capture.h"

namespace zivarar::config {
namespace {

using zivarar::testing::ConsoleCapture;
using zivarar::testing::TempDir;

// GoogleTest builds a new fixture for each TEST_F, so console text and files do not carry over
// between tests. Within one test they do, which is why some loops clear the console or remove the
// file between rows.
class ConfigFile : public ::testing::Test {
 protected:
  // Declared before dir, so the capture starts before the directory is made and ends after it is
  // gone.
  ConsoleCapture console;
  TempDir dir;
};

// extra_key is passed over without a word here: the console must stay empty. Only the start-up
// check further down warns of unknown keys.
TEST_F(ConfigFile, YamlWithEveryKey) {
  dir.Write("config.yaml",
            "base_url: https://cloud.example.test\nuser_name: gate-a\npassword: s3cret\n"
            "timeout: 15\nrenew_rate: 300\nlocation: 42\ngate: G01\nextra_key: ignored\n");
  auto c = NewConfig(dir.File("config.yaml"));
  // ASSERT rather than EXPECT, because the lines below dereference the optional and must not run
  // when it is empty.
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->BaseUrl, "https://cloud.example.test");
  EXPECT_EQ(c->UserName, "gate-a");
  EXPECT_EQ(c->Password, "s3cret");
  EXPECT_EQ(c->Timeout, 15);
  EXPECT_EQ(c->RenewRate, 300);
  EXPECT_EQ(c->Location, 42);
  EXPECT_EQ(c->Gate, "G01");
  EXPECT_EQ(console.Text(), "");
}

// NewConfig does not insist on any of the other keys. Absent ones read as 0 or an empty text and
// nothing is logged; demanding them is left to CheckConfigText.
TEST_F(ConfigFile, OnlyGateKeyLeavesTheRestEmpty) {
  dir.Write("config.yaml", "gate: G1\n");
  auto c = NewConfig(dir.File("config.yaml"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Gate, "G1");
  EXPECT_EQ(c->Timeout, 0);
  EXPECT_EQ(c->BaseUrl, "");
  EXPECT_EQ(console.Text(), "");
}

// JSON keys are written without underscores (baseurl, renewrate), unlike the YAML ones. The third
// row also carries an unknown key, which must neither fail nor log.
TEST_F(ConfigFile, JsonKeysIgnoreLetterCase) {
  struct Case {
    const char* body;
  } cases[] = {
      {R"({"baseurl":"http://b","username":"u","password":"p","timeout":3,"renewrate":4,"location":5,"gate":"G2"})"},
      {R"({"BASEURL":"http://b","USERNAME":"u","PASSWORD":"p","TIMEOUT":3,"RENEWRATE":4,"LOCATION":5,"GATE":"G2"})"},
      {R"({"BaseUrl":"http://b","UserName":"u","Password":"p","Timeout":3,"RenewRate":4,"Location":5,"Gate":"G2","Other":1})"},
  };
  for (const auto& c : cases) {
    dir.Write("config.json", c.body);
    auto cfg = NewConfig(dir.File("config.json"));
    ASSERT_TRUE(cfg.has_value()) << c.body;
    EXPECT_EQ(cfg->BaseUrl, "http://b");
    EXPECT_EQ(cfg->UserName, "u");
    EXPECT_EQ(cfg->Password, "p");
    EXPECT_EQ(cfg->Timeout, 3);
    EXPECT_EQ(cfg->RenewRate, 4);
    EXPECT_EQ(cfg->Location, 5);
    EXPECT_EQ(cfg->Gate, "G2");
  }
  EXPECT_EQ(console.Text(), "");
}

// Files that yield no record, and what is logged for each.
TEST_F(ConfigFile, NoRecordCases) {
  // The two flags tell the kinds of failure apart. Bad content logs a parsing line only, a missing
  // file logs both lines, and an empty file or an unknown extension gives no record and no line at
  // all.
  struct Case {
    const char* file;     // nullptr: not created
    const char* content;
    bool reading_logged;
    bool parsing_logged;
  } cases[] = {
      {"config.yaml", "", false, false},                       // empty: nothing decoded
      {"config.yaml", "gate: [unclosed\n", false, true},       // not YAML
      {"config.yaml", "- a\n- b\n", false, true},              // YAML but not a mapping
      {"config.yaml", "timeout: soon\n", false, true},         // a number key that is no number
      {"config.json", "{not json", false, true},
      {"config.json", R"({"timeout":"3"})", false, true},      // wrong JSON type
      {"config.txt", "gate: G1\n", false, false},              // unknown format
      {nullptr, nullptr, true, true},                          // missing file
  };
  for (const auto& c : cases) {
    // The counts below are per row, so lines logged for the previous row have to go first.
    console.Clear();
    // Rows without a file point at absent.yaml, which this test never creates. The full path is
    // kept because the logged lines quote it.
    std::string name = c.file ? dir.File(c.file) : dir.File("absent.yaml");
    if (c.file) dir.Write(c.file, c.content);
    EXPECT_FALSE(NewConfig(name).has_value()) << name << ": " << (c.content ? c.content : "");
    // An exact count, so a message logged twice fails as well as one that is left out.
    EXPECT_EQ(console.LinesWith("Reading file " + name + " error: ").size(), c.reading_logged ? 1u : 0u)
        << console.Text();
    EXPECT_EQ(console.LinesWith("Parsing file " + name + " error: ").size(), c.parsing_logged ? 1u : 0u)
        << console.Text();
    // Removes the row's file so that no later row can read content left from an earlier one.
    if (c.file) std::filesystem::remove(name);
  }
  // The missing file's read error is named in both lines.
  console.Clear();
  NewConfig(dir.File("absent.yaml"));
  for (const auto& l : console.LinesWith("error: ")) EXPECT_NE(l.find("No such file"), std::string::npos) << l;
  EXPECT_NE(console.Text().find("[CONFIG ]: "), std::string::npos);
}

// The start-up check: what stops start-up names its key; unknown keys are only warned of.
TEST(ConfigCheckText, ProblemsNameTheirKeys) {
  // The baseline has to pass by itself, which the first row checks. Each other row makes one
  // change or addition to it, so the problems listed there come from that change alone.
  const std::string good =
      "base_url: https://cloud.example.test\nuser_name: gate-a\npassword: s3cret\ntimeout: 15\n"
      "renew_rate: 300\nlocation: 42\ngate: G01\n";
  // good with the line of key replaced by line ("" drops it).
  auto with = [&good](const std::string& key, const std::string& line) {
    // The colon matters: searching for "gate" alone would stop at the value gate-a in the
    // user_name line. The key must occur in good. If it did not, at would be npos, end would wrap
    // round to 0, and the result would be good twice with line between.
    size_t at = good.find(key + ":");
    // The + 1 takes the newline along with the old line, so a replacement has to bring its own
    // "\n", and "" leaves no blank line behind.
    size_t end = good.find('\n', at) + 1;
    return good.substr(0, at) + line + good.substr(end);
  };
  // One mistake can fill both lists: the base_ulr row gives a problem for the required key now
  // missing and a warning for the key nobody knows.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> problems;  // exact, in order
    std::vector<std::string> warnings;
  } cases[] = {
      {"good", good, {}, {}},
      {"timeout with a unit", with("timeout", "timeout: 15s\n"),
       {"config.yaml: timeout: \"15s\" is not a whole number of seconds"}, {}},
      {"typo in a required key", with("base_url", "base_ulr: http://127.0.0.1:18081\n"),
       {"config.yaml: base_url is missing"}, {"config.yaml: unknown key base_ulr (ignored)"}},
      {"gate missing", with("gate", ""), {"config.yaml: gate is missing"}, {}},
      {"gate without value", with("gate", "gate:\n"), {"config.yaml: gate is missing"}, {}},
      {"empty password", with("password", "password: ''\n"), {"config.yaml: password is empty"}, {}},
      {"location not a number", with("location", "location: north\n"),
       {"config.yaml: location: \"north\" is not a whole number"}, {}},
      {"scheme-less URL", with("base_url", "base_url: 127.0.0.1:18081\n"),
       {"config.yaml: base_url: \"127.0.0.1:18081\" has no http:// or https:// scheme"}, {}},
      {"URL without host", with("base_url", "base_url: http://\n"), {"config.yaml: base_url: \"http://\" has no host"}, {}},
      {"list for a text", with("user_name", "user_name: [a, b]\n"), {"config.yaml: user_name: a list, not a text"}, {}},
      {"bad log bound and unknown key", good + "log_keep_days: 1.5\nlog_max_mib: {a: 1}\nextra: 1\n",
       {"config.yaml: log_keep_days: \"1.5\" is not a whole number of days",
        "config.yaml: log_max_mib: a mapping, not a whole number of MiB"},
       {"config.yaml: unknown key extra (ignored)"}},
      {"update signatures neither on nor off", good + "update_signatures: maybe\n",
       {"config.yaml: update_signatures: \"maybe\" is neither on nor off"}, {}},
      {"command allow not a range", good + "command_allow: 10.1.2.0/24, 10.1.3\n",
       {"config.yaml: command_allow: \"10.1.3\" is not an address or CIDR range"}, {}},
      {"update signatures off, with keys", good + "update_signatures: off\nupdate_keys: /etc/a.pem, /etc/b.pem\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckConfigText(c.text);
    // An empty result means the text could not be checked at all. A text with problems still gives
    // a result, only without a config in it.
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->problems, c.problems) << c.text;
    EXPECT_EQ(r->warnings, c.warnings) << c.text;
    // The config is present exactly when there are no problems; warnings alone do not hold it
    // back.
    EXPECT_EQ(r->config.has_value(), c.problems.empty());
    for (const auto& p : r->problems) EXPECT_EQ(p.find("s3cret"), std::string::npos) << p;  // never the password
  }
  // Several problems at once: each key named once.
  auto several = CheckConfigText("timeout: 15s\nbase_url: host\nlocation: x\n");
  ASSERT_TRUE(several.has_value());
  // Pins the order as well as the names: base_url comes last although it stands second in the
  // text. Three keys have bad values (timeout, location, base_url) and three are missing
  // (user_name, password, gate). renew_rate is missing too but not listed, since start-up can do
  // without it.
  EXPECT_EQ(several->badKeys,
            (std::vector<std::string>{"timeout", "location", "user_name", "password", "gate", "base_url"}));
  EXPECT_EQ(several->problems.size(), 6u);
  // Empty, comment-only and non-mapping texts are not checked: start-up reports them as unreadable.
  for (const char* text : {"", "# nothing\n", "- a\n- b\n", "gate: [unclosed\n"}) {
    EXPECT_FALSE(CheckConfigText(text).has_value()) << text;
  }
}

// A file that passes reads exactly as NewConfig reads it, apart from a trailing "/" taken off
// base_url (paths are appended to it).
TEST_F(ConfigFile, CheckedFileReadsAsNewConfig) {
  // The second row omits timeout and renew_rate, mixes line ends and has an upper-case scheme, and
  // must still pass. The third ends in two slashes, both taken off while /base stays, and swaps
  // the quoting: '7' has to read as a number and a bare 3 as a text.
  struct Case {
    const char* text;
    const char* base_url;
  } cases[] = {
      {"base_url: https://cloud.example.test\nuser_name: gate-a\npassword: s3cret\ntimeout: 15\nrenew_rate: 300\n"
       "location: 42\ngate: G01\ncommand_token: tok\nlog_keep_days: 30\nlog_max_mib: 0\n",
       "https://cloud.example.test"},
      {"base_url: HTTP://127.0.0.1:18081/\r\nuser_name: u\r\npassword: p\r\nlocation: 7\r\ngate: G2\r\n",
       "HTTP://127.0.0.1:18081"},
      {"base_url: http://127.0.0.1:18081/base//\nuser_name: u\npassword: \"p w\"\nlocation: '7'\ngate: 3\n",
       "http://127.0.0.1:18081/base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dir.Write("config.yaml", c.text);
    auto old = NewConfig(dir.File("config.yaml"));
    auto checked = CheckConfigFile(dir.File("config.yaml"));
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(checked.has_value());
    // The check result and the config inside it are separate optionals. On failure the problems
    // are printed, since they say why the config was withheld.
    ASSERT_TRUE(checked->config.has_value()) << ::testing::PrintToString(checked->problems);
    EXPECT_TRUE(checked->warnings.empty());
    const Config& n = *checked->config;
    // Compared with the table and not with old, because the checked reader is the one that takes
    // off the trailing slashes.
    EXPECT_EQ(n.BaseUrl, c.base_url);
    EXPECT_EQ(n.UserName, old->UserName);
    EXPECT_EQ(n.Password, old->Password);
    EXPECT_EQ(n.Timeout, old->Timeout);
    EXPECT_EQ(n.RenewRate, old->RenewRate);
    EXPECT_EQ(n.Location, old->Location);
    EXPECT_EQ(n.Gate, old->Gate);
    EXPECT_EQ(n.CommandToken, old->CommandToken);
    // The log bounds are optionals, so these comparisons also tell unset from 0. The first row
    // sets log_max_mib to 0, the others leave both bounds out.
    EXPECT_EQ(n.LogKeepDays, old->LogKeepDays);
    EXPECT_EQ(n.LogMaxMiB, old->LogMaxMiB);
  }
  EXPECT_EQ(console.Text(), "");
  // A missing file is logged as NewConfig logs it, and gives no check.
  EXPECT_FALSE(CheckConfigFile(dir.File("absent.yaml")).has_value());
  EXPECT_EQ(console.LinesWith("Reading file " + dir.File("absent.yaml") + " error: ").size(), 1u) << console.Text();
}

// A file start-up cannot read at all gives no check and says why, with the position of a
// YAML mistake (start-up prints it on standard error).
TEST_F(ConfigFile, UnreadableFileSaysWhy) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* why;
  } cases[] = {
      {"missing", nullptr, "No such file or directory"},
      {"empty", "", "the file is empty"},
      {"comments only", "# gate: G01\n", "no keys in it"},
      {"tab before a key", "base_url: http://127.0.0.1:1\n\tgate: G01\n",
       "yaml-cpp: error at line 2, column 1: illegal tab when looking for indentation"},
      {"unclosed list", "user_name: u\npassword: p\nbase_url: [a\n", "line 4, column 1"},
      {"a list of keys", "- gate\n", "config is not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File("config.yaml");
    // Clears the previous row's file, so that a row without text really finds none. Removing a
    // file that does not exist is no error here.
    std::filesystem::remove(file);
    if (c.text) dir.Write("config.yaml", c.text);
    // A marker that no row expects: if the call left why untouched, the search below would fail
    // and print it.
    std::string why = "unchanged";
    EXPECT_FALSE(CheckConfigFile(file, &why).has_value());
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST_F(ConfigFile, UpdateConfigRoundTripAndPermissions) {
  Config c;
  c.BaseUrl = "https://cloud.example.test:8443";
  // This text and the password below hold what plain YAML would misread: a colon followed by a
  // space, a # after a space, and single quotes. They survive only if the writer quotes them.
  c.UserName = "gate: with colon";
  c.Password = "p@ss #1 'quoted'";
  c.Timeout = 10;
  c.RenewRate = 0;
  c.Location = 7;
  c.Gate = "G01";
  ASSERT_TRUE(c.UpdateConfig(dir.File("config.yaml")).ok());
  struct stat st{};
  ASSERT_EQ(::stat(dir.File("config.yaml").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. A file created by UpdateConfig is readable and
  // writable by its owner alone, as it holds the password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(console.Contains("Configuration updated successfully"));

  // Seven keys in field order.
  std::string text = dir.Read("config.yaml");
  // Starts at 0 and is compared with GE, because base_url may stand at the very start of the text.
  size_t prev = 0;
  // The leading newline ties a key to the start of a line. Without it "gate:" would also be found
  // inside the user name "gate: with colon", ahead of its place.
  for (const char* k : {"base_url:", "\nuser_name:", "\npassword:", "\ntimeout:", "\nrenew_rate:", "\nlocation:", "\ngate:"}) {
    size_t at = text.find(k);
    ASSERT_NE(at, std::string::npos) << k << " in " << text;
    EXPECT_GE(at, prev) << k;
    prev = at;
  }

  auto back = NewConfig(dir.File("config.yaml"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->BaseUrl, c.BaseUrl);
  EXPECT_EQ(back->UserName, c.UserName);
  EXPECT_EQ(back->Password, c.Password);
  EXPECT_EQ(back->Timeout, 10);
  // A renew rate of 0 is still written, as the key search above shows, and is not treated as unset
  // the way the log bounds are.
  EXPECT_EQ(back->RenewRate, 0);
  EXPECT_EQ(back->Location, 7);
  EXPECT_EQ(back->Gate, "G01");

  // Texts that YAML would otherwise read as null, numbers or structure survive.
  for (const char* tricky : {"null", "~", "", "123", "- x", "[a]", "  lead"}) {
    // A copy of c, so that only the two texts under test change and the other keys stay valid.
    Config t = c;
    t.Password = tricky;
    t.Gate = tricky;
    ASSERT_TRUE(t.UpdateConfig(dir.File("tricky.yaml")).ok());
    auto r = NewConfig(dir.File("tricky.yaml"));
    ASSERT_TRUE(r.has_value()) << tricky;
    EXPECT_EQ(r->Password, tricky);
    EXPECT_EQ(r->Gate, tricky);
  }

  // A text that is not UTF-8 (a password saved in Latin-1) cannot be written without
  // changing it: the file is left as it was.
  const std::string before = dir.Read("tricky.yaml");
  // Each text breaks UTF-8 in its own way: a high byte without its continuation, a sequence cut
  // short, an overlong form, a surrogate, and a code point beyond U+10FFFF. A check that only
  // looked at lead bytes would let some of them through.
  for (const char* bad : {"p\xe4sswort", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    Config t = c;
    t.Password = bad;
    Error e = t.UpdateConfig(dir.File("tricky.yaml"));
    ASSERT_FALSE(e.ok()) << ::testing::PrintToString(std::string(bad));
    // The message names the key and leaves the value out, so the password does not reach the log
    // through it.
    EXPECT_EQ(e.text(), "failed to marshal YAML: password is not UTF-8 text");
    // The refusal must leave the file whole: had it been emptied for writing before the text was
    // checked, the old configuration would be lost.
    EXPECT_EQ(dir.Read("tricky.yaml"), before);
  }
  Config utf8 = c;
  // The counterpart to the refusals: valid sequences of two, three and four bytes must pass and
  // come back byte for byte.
  utf8.Password = "p\xc3\xa4sswort \xe2\x82\xac \xf0\x9f\x9a\x97";
  ASSERT_TRUE(utf8.UpdateConfig(dir.File("tricky.yaml")).ok());
  EXPECT_EQ(NewConfig(dir.File("tricky.yaml"))->Password, utf8.Password);

  // An existing file keeps its permissions.
  ::chmod(dir.File("config.yaml").c_str(), 0640);
  ASSERT_TRUE(c.UpdateConfig(dir.File("config.yaml")).ok());
  ASSERT_EQ(::stat(dir.File("config.yaml").c_str(), &st), 0);
  // 0640 and not 0600: the strict mode is for new files, and rewriting must not undo permissions
  // set on an existing one.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A file that cannot be written.
  Error err = c.UpdateConfig(dir.File("no/such/dir/config.yaml"));
  ASSERT_FALSE(err.ok());
  // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
  // the system's reason after it open.
  EXPECT_EQ(err.text().rfind("failed to write file: ", 0), 0u) << err.text();
  // The error is both returned and logged, with the same text and only once.
  EXPECT_EQ(console.LinesWith(err.text()).size(), 1u);
}

// A file saved on another system (CR or CR LF line ends, keys this lane does not know,
// escaped control characters) reads as YAML says and comes back from the lock command's
// rewrite with the same values.
TEST_F(ConfigFile, OtherLineEndsReadAndRewriteTheSame) {
  // A bare CR or CR LF ends a line and must not stick to the value: "p004tio\r" reads as p004tio.
  // An escaped \r inside double quotes is data and has to be kept, along with the tab and the
  // trailing space.
  struct Case {
    const char* name;
    std::string text;
    std::string password;
    std::string gate;
  } cases[] = {
      {"lone CR after the last value", "gate: p004tio\r", "", "p004tio"},
      {"CR line ends, an unknown key", "password: pw\rgate: G7\rnote: kiosk 2\r", "pw", "G7"},
      {"CR LF line ends", "password: pw\r\ngate: G7\r\n", "pw", "G7"},
      {"escaped CR and tab in quotes", "password: \"a\\rb\\tc \"\ngate: G7\n", "a\rb\tc ", "G7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("in.yaml", c.text);
    auto read = NewConfig(dir.File("in.yaml"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Password, c.password);
    EXPECT_EQ(read->Gate, c.gate);
    // Rewritten under another name and loaded again, so the second pair of comparisons tests the
    // writer, not just the first reading.
    ASSERT_TRUE(read->UpdateConfig(dir.File("out.yaml")).ok());
    auto back = NewConfig(dir.File("out.yaml"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Password, c.password);
    EXPECT_EQ(back->Gate, c.gate);
  }
}

// The log folders' bounds are read and written back as the file has them; a file without
// them is written without them.
TEST_F(ConfigFile, LogBoundsRoundTripOnlyWhenSet) {
  dir.Write("config.yaml", "gate: G1\nlog_keep_days: 30\nlog_max_mib: 512\n");
  auto c = NewConfig(dir.File("config.yaml"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->LogKeepDays, 30);
  EXPECT_EQ(c->LogMaxMiB, 512);
  ASSERT_TRUE(c->UpdateConfig(dir.File("out.yaml")).ok());
  auto back = NewConfig(dir.File("out.yaml"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->LogKeepDays, 30);
  EXPECT_EQ(back->LogMaxMiB, 512);

  dir.Write("plain.yaml", "gate: G1\n");
  auto plain = NewConfig(dir.File("plain.yaml"));
  ASSERT_TRUE(plain.has_value());
  // Unset has to stay apart from 0, because 0 is a value a file may give, as log_max_mib: 0 does
  // in an earlier test.
  EXPECT_FALSE(plain->LogKeepDays.has_value());
  ASSERT_TRUE(plain->UpdateConfig(dir.File("plain-out.yaml")).ok());
  // The common prefix covers both bounds at once: neither key may appear in the rewritten file,
  // not even with an empty value.
  EXPECT_EQ(dir.Read("plain-out.yaml").find("log_"), std::string::npos);
}

TEST(FlagRecord, ResetKeepsPositionLockAndNfc) {
  // Each setter below moves its field away from what a fresh Flag holds, so a field that Reset
  // forgets shows up afterwards.
  Flag f;
  f.SetParkingRateChecked(true);
  f.SetTransactionStatus(true);
  f.SetPrintedStatus(true);
  f.SetLPRCheckedStatus(true);
  f.SetNFCLastUpdate(99);
  f.SetGateLockState("lock");
  f.SetGatePosition("opened");
  f.SetCheckParkingRateErrorCode(411);
  f.SetCheckLprState(State::Done);
  f.SetCheckParkingRateState(State::Processing);
  f.SetGateInState(State::Done);
  f.SetGateOutState(State::Processing);
  f.SetAskHelpType("payment_cash");
  f.Reset();
  EXPECT_FALSE(f.GetParkingRateChecked());
  EXPECT_FALSE(f.GetTransactionStatus());
  EXPECT_FALSE(f.GetPrintedStatus());
  EXPECT_FALSE(f.GetLPRCheckedStatus());
  EXPECT_EQ(f.GetCheckParkingRateErrorCode(), 0);
  // Two of these states were Done and two Processing before the reset; both have to return to
  // Ready, or the step could not be claimed again.
  for (State s : {f.GetCheckLprState(), f.GetCheckParkingRateState(), f.GetGateInState(), f.GetGateOutState()}) {
    EXPECT_EQ(s, State::Ready);
  }
  EXPECT_EQ(f.GetAskHelpType(), "");
  // The position, the lock and the NFC time have to outlive Reset.
  EXPECT_EQ(f.GetGatePosition(), "opened");
  EXPECT_EQ(f.GetGateLockState(), "lock");
  EXPECT_EQ(f.GetNFCLastUpdate(), 99);
}

// A claim succeeds only from Ready and moves the state to Processing. It returns false in
// Processing and in Done, so a step runs once until its state is set back to Ready.
TEST(FlagRecord, GuardRefusalRules) {
  Flag f;
  // Step guards: only Ready may be claimed; Done refuses until Reset.
  EXPECT_TRUE(f.ClaimGateIn());
  EXPECT_EQ(f.GetGateInState(), State::Processing);
  EXPECT_FALSE(f.ClaimGateIn());
  f.SetGateInState(State::Done);
  EXPECT_FALSE(f.ClaimGateIn());
  f.SetGateInState(State::Ready);
  EXPECT_TRUE(f.ClaimGateIn());
  // The same rule for the other three guards, through pointers to member functions. For each pair
  // the first claim wins, the second meets Processing and the third meets Done.
  for (auto [claim, set] : std::vector<std::pair<bool (Flag::*)(), void (Flag::*)(State)>>{
           {&Flag::ClaimCheckLpr, &Flag::SetCheckLprState},
           {&Flag::ClaimCheckParkingRate, &Flag::SetCheckParkingRateState},
           {&Flag::ClaimGateOut, &Flag::SetGateOutState}}) {
    // The inner parentheses are needed, since a call binds tighter than .* does.
    EXPECT_TRUE((f.*claim)());
    EXPECT_FALSE((f.*claim)());
    (f.*set)(State::Done);
    EXPECT_FALSE((f.*claim)());
  }
}

// Checking and setting the state must be one indivisible step. Were they separate, two threads
// could both see Ready and both win; a count of 0 fails the test just as 2 does.
TEST(FlagRecord, ConcurrentClaimHasExactlyOneWinner) {
  constexpr int kThreads = 8;
  // A collision depends on timing, so the race is run 200 times. Each round needs a fresh Flag,
  // because a claimed one stays in Processing.
  for (int round = 0; round < 200; ++round) {
    Flag f;
    std::atomic<int> winners{0};
    // Holds the threads until all eight have arrived, so that the claims come close together. Its
    // count must equal the number of threads started: with fewer, they would wait for ever.
    std::latch start(kThreads);
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&] {
        start.arrive_and_wait();
        if (f.ClaimGateIn()) ++winners;
      });
    }
    // The threads use f, winners and start by reference, so all must be joined before the count is
    // read and before the round's variables go out of scope.
    for (auto& t : ts) t.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
}

// Every value set here differs from the empty or zero default, so a field missed by Reset, Copy or
// Compare can be noticed. The changes in the Compare table must differ from these values too.
TransactionData Filled() {
  TransactionData d;
  d.TicketId = "T1";
  d.TransactionId = "TX1";
  d.InDate = "2025-03-01 10:00:00";
  d.InDateLocal = "2025-03-01 10:00:00.5";
  d.OutDate = "2025-03-01 11:00:00";
  d.LicensePlate = "B 1234 XYZ";
  d.Price = 5000;
  d.Fine = 100;
  d.QRIS = "qris";
  d.CardType = "MANDIRI";
  d.CardNumber = "6032";
  d.CardBalance = 70000;
  d.LicensePlateImage = "lpi";
  d.VehicleImage = "vi";
  d.FaceImage = "fi";
  d.LprData = "lpr";
  d.LprDetected = true;
  d.IsMember = true;
  d.IsMembership = true;
  d.TID = "tid";
  d.MID = "mid";
  d.PaymentMethod = "Prepaid Card";
  d.MemberName = "Budi";
  d.EWalletBalance = 12;
  d.EWalletType = "OVO";
  return d;
}

TEST(TransactionRecord, ResetKeepsTerminalAndMerchantIds) {
  Transaction t;
  t.Copy(Filled());
  // Set by hand because Copy does not carry the e-wallet fields over; without these two lines
  // Reset would have nothing to clear there.
  t.EWalletBalance = 5;
  t.EWalletType = "DANA";
  t.Reset();
  TransactionData empty;
  empty.TID = "tid";
  empty.MID = "mid";
  // One comparison covers the fields that Compare looks at, with the two kept ids filled in on the
  // expected side. MemberName and the e-wallet fields are outside Compare and need their own
  // checks below.
  EXPECT_TRUE(t.Compare(&empty));
  EXPECT_EQ(t.MemberName, "");
  EXPECT_EQ(t.EWalletBalance, 0);
  EXPECT_EQ(t.EWalletType, "");
  EXPECT_EQ(t.Price, 0);
  EXPECT_FALSE(t.GetIsLprDetected());
}

TEST(TransactionRecord, CopyLeavesTheEWalletAlone) {
  Transaction dst;
  dst.EWalletType = "OVO";
  dst.EWalletBalance = 777;
  // The source's e-wallet is emptied on purpose: if Copy took it over, OVO and 777 would be wiped
  // out.
  TransactionData src = Filled();
  src.EWalletType = "";
  src.EWalletBalance = 0;
  dst.Copy(src);
  EXPECT_EQ(dst.EWalletType, "OVO");
  EXPECT_EQ(dst.EWalletBalance, 777);
  // MemberName is copied even though Compare ignores it, so the comparison below could not show
  // its loss.
  EXPECT_EQ(dst.MemberName, "Budi");
  EXPECT_TRUE(dst.Compare(&src));
  EXPECT_TRUE(dst.GetIsLprDetected());
}

TEST(TransactionRecord, CompareFieldTable) {
  Transaction t;
  t.Copy(Filled());
  // A null pointer is answered with false and not dereferenced.
  EXPECT_FALSE(t.Compare(nullptr));
  // The lambdas capture nothing, so they convert to plain function pointers. The first three rows
  // name the fields Compare leaves out; t already has an empty e-wallet against OVO and 12 in
  // Filled. The QRIS row shows that letter case counts.
  struct Case {
    const char* field;
    void (*change)(TransactionData&);
    bool equal;
  } cases[] = {
      {"MemberName", [](TransactionData& d) { d.MemberName = "Other"; }, true},
      {"EWalletBalance", [](TransactionData& d) { d.EWalletBalance = 1; }, true},
      {"EWalletType", [](TransactionData& d) { d.EWalletType = "X"; }, true},
      {"CardBalance", [](TransactionData& d) { d.CardBalance = 1; }, false},
      {"TicketId", [](TransactionData& d) { d.TicketId = "T2"; }, false},
      {"InDateLocal", [](TransactionData& d) { d.InDateLocal = ""; }, false},
      {"QRIS", [](TransactionData& d) { d.QRIS = "Qris"; }, false},
      {"LprDetected", [](TransactionData& d) { d.LprDetected = false; }, false},
      {"IsMembership", [](TransactionData& d) { d.IsMembership = false; }, false},
      {"TID", [](TransactionData& d) { d.TID = "x"; }, false},
      {"Price", [](TransactionData& d) { d.Price = 1; }, false},
      {"Fine", [](TransactionData& d) { d.Fine = 1; }, false},
      {"PaymentMethod", [](TransactionData& d) { d.PaymentMethod = "Cash"; }, false},
      {"FaceImage", [](TransactionData& d) { d.FaceImage = ""; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for every row, so that exactly one field is changed at a time and an earlier
    // row's change cannot decide the result.
    TransactionData o = Filled();
    c.change(o);
    EXPECT_EQ(t.Compare(&o), c.equal) << c.field;
  }
}

}  // namespace
}  // namespace zivarar::config
