/*
 * Checks a log line from its parts to its destinations: the padded tag, the level and time stamp,
 * the coloured or journal console form, and the daily file. Pure helpers are compared with exact
 * texts, while whole loggers run against a captured console and a temporary folder. Emit takes the
 * time as an argument and so allows exact comparison; Info, Warn and Fatal stamp the current time,
 * so those tests match parts of the line. The journal switch and the state of a failing log file
 * are shared by all loggers of the process, so tests that touch them must put them back or start
 * from a known state. The last tests cover the Sprint and Sprintf text builders behind the
 * messages.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "base/log_format.h"
#include "base/logger.h"
#include "support/console_capture.h"

namespace zivarar::logger {
namespace {

using zivarar::testing::ConsoleCapture;
using zivarar::testing::LocalTime;
using zivarar::testing::TempDir;

// Short names are filled with spaces on the right, so QR gets five, and an empty name gives seven.
// MICROPHONE has ten letters and is kept whole, so tags longer than nine characters with brackets
// do occur.
TEST(LoggerTag, PadsShortNamesToSevenAndKeepsLongOnes) {
  struct Case {
    const char* name;
    const char* tag;
  } cases[] = {
      {"QR", "[QR     ]"},       {"MAIN", "[MAIN   ]"},     {"CONTROL", "[CONTROL]"},
      {"MICROPHONE", "[MICROPHONE]"}, {"", "[       ]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeTag(c.name), c.tag) << c.name;
    EXPECT_EQ(LoggerSync(c.name, false).tag(), c.tag);
  }
}

// INFO and WARN carry a trailing space inside the brackets to match the five letters of ERROR and
// FATAL, which keeps the tags in one column. Milliseconds are padded with zeros, so 50 reads .050.
TEST(LoggerLine, LevelLabelsAndTimeWithThreeFractionDigits) {
  auto at = LocalTime(2025, 3, 4, 10, 20, 30, 50);
  struct Case {
    Level level;
    const char* want;
  } cases[] = {
      {Level::kInfo, "[2025-03-04 10:20:30.050] [INFO ] [MAIN   ]: hello"},
      {Level::kWarn, "[2025-03-04 10:20:30.050] [WARN ] [MAIN   ]: hello"},
      {Level::kError, "[2025-03-04 10:20:30.050] [ERROR] [MAIN   ]: hello"},
      {Level::kFatal, "[2025-03-04 10:20:30.050] [FATAL] [MAIN   ]: hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildLine(c.level, "[MAIN   ]", "hello", at), c.want);
  EXPECT_EQ(BuildLine(Level::kInfo, "[QR     ]", "x", LocalTime(2025, 12, 31, 23, 59, 59, 999)),
            "[2025-12-31 23:59:59.999] [INFO ] [QR     ]: x");
  // An empty message still keeps the colon and the space after the tag.
  EXPECT_EQ(BuildLine(Level::kInfo, "[QR     ]", "", LocalTime(2025, 1, 2, 3, 4, 5, 0)),
            "[2025-01-02 03:04:05.000] [INFO ] [QR     ]: ");
}

// The codes are joined with semicolons into one escape sequence, and an empty list still writes
// the sequence without a number. The reset stands before the newline, so the colour does not run
// into the next line.
TEST(LoggerConsole, StyleCodesWrapTheLine) {
  EXPECT_EQ(ConsoleForm({}, "L"), "\x1b[mL\x1b[0m\n");
  EXPECT_EQ(ConsoleForm({37}, "L"), "\x1b[37mL\x1b[0m\n");
  EXPECT_EQ(ConsoleForm({1, 30, 41}, "L"), "\x1b[1;30;41mL\x1b[0m\n");
}

// googletest builds a new fixture for each test, so captured text and log files do not carry over
// from one test to the next.
class LoggerOutput : public ::testing::Test {
 protected:
  ConsoleCapture console;
  TempDir dir;
};

// The documented example: Infof of "CONTROL" with "Pin Loop1: %d" goes plain to the file
// and white to the console.
TEST_F(LoggerOutput, InfofGoesPlainToFileAndStyledToConsole) {
  LoggerSync log("CONTROL", true);
  // The time given here fixes the day in the file name; the time given to Emit goes into the line.
  log.SetWriteFilesEnable(dir.path(), "G01", LocalTime(2025, 3, 4, 9, 0, 0, 0));
  log.SetDefaultStyle();
  auto at = LocalTime(2025, 3, 4, 10, 20, 30, 50);
  log.Emit(Level::kInfo, Sprintf("Pin Loop1: %d", 17), at);
  log.Emit(Level::kWarn, "w", at);
  log.Emit(Level::kError, "e", at);

  const std::string line = "[2025-03-04 10:20:30.050] [INFO ] [CONTROL]: Pin Loop1: 17";
  EXPECT_EQ(dir.Read("2025-03-04:G01.txt"),
            line + "\n" + "[2025-03-04 10:20:30.050] [WARN ] [CONTROL]: w\n" +
                "[2025-03-04 10:20:30.050] [ERROR] [CONTROL]: e\n");
  // The default style gives 37 (white) for info, 33 (yellow) for warnings and 31 (red) for errors.
  // The file text above holds none of these codes.
  EXPECT_EQ(console.Text(), "\x1b[37m" + line + "\x1b[0m\n" +
                                "\x1b[33m[2025-03-04 10:20:30.050] [WARN ] [CONTROL]: w\x1b[0m\n" +
                                "\x1b[31m[2025-03-04 10:20:30.050] [ERROR] [CONTROL]: e\x1b[0m\n");
}

// Under systemd the console is the journal: the file keeps its format, the console line
// carries its priority instead of colours (so journalctl -p warning finds the warnings).
TEST_F(LoggerOutput, JournalConsoleCarriesPrioritiesAndNoColours) {
  LoggerSync log("CONTROL", false);
  log.SetWriteFilesEnable(dir.path(), "G01", LocalTime(2025, 3, 4, 9, 0, 0, 0));
  log.SetDefaultStyle();
  auto at = LocalTime(2025, 3, 4, 10, 20, 30, 50);
  // The switch is not tied to a logger: it takes effect on one already built and styled. It must
  // be turned off again, or later tests in this process would get priorities where they expect
  // colours.
  SetJournalConsole(true);
  log.Emit(Level::kInfo, "i", at);
  log.Emit(Level::kWarn, "w", at);
  log.Emit(Level::kError, "e", at);
  SetJournalConsole(false);
  log.Emit(Level::kInfo, "back", at);
  const std::string stamp = "[2025-03-04 10:20:30.050] ";
  // The numbers are syslog priorities: 6 informational, 4 warning, 3 error. The last line has its
  // colour back, which shows that the style codes were kept while the journal form was on.
  EXPECT_EQ(console.Text(), "<6>" + stamp + "[INFO ] [CONTROL]: i\n<4>" + stamp + "[WARN ] [CONTROL]: w\n<3>" + stamp +
                                "[ERROR] [CONTROL]: e\n\x1b[37m" + stamp + "[INFO ] [CONTROL]: back\x1b[0m\n");
  EXPECT_EQ(dir.Read("2025-03-04:G01.txt"), stamp + "[INFO ] [CONTROL]: i\n" + stamp + "[WARN ] [CONTROL]: w\n" + stamp +
                                                "[ERROR] [CONTROL]: e\n" + stamp + "[INFO ] [CONTROL]: back\n");
  // A fatal line gets 2, critical. It is checked on the formatting function alone, which needs no
  // logger.
  EXPECT_EQ(JournalForm(Level::kFatal, "f"), "<2>f\n");
}

// JOURNAL_STREAM names the journal's stream by device and inode; only when standard
// output is that stream does the console take the journal's form.
TEST(LoggerJournal, StreamIsStandardOutputOnlyWhenDeviceAndInodeMatch) {
  // The expected value is built from the real standard output of the test run, so the matching
  // case holds whether that is a terminal, a pipe or a file.
  struct stat st{};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // The last case points into the text of mine, which must therefore outlive the table.
  struct Case {
    const char* value;  // nullptr: unset
    bool journal;
  } cases[] = {{nullptr, false}, {"", false}, {"1:2", false}, {"junk", false}, {mine.c_str(), true}};
  for (const auto& c : cases) {
    // The final 1 makes setenv overwrite the value left by the case before.
    if (c.value) ::setenv("JOURNAL_STREAM", c.value, 1);
    else ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(StdoutIsJournal(), c.journal) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("JOURNAL_STREAM");
}

TEST_F(LoggerOutput, WithoutDefaultStyleAndWithoutFileOutput) {
  LoggerSync log("MAIN", false);
  // Info joins its arguments as Sprint does and stamps the current time, so the checks below look
  // at the start and the end of the line and leave the stamp out.
  log.Info("Gate Name: ", "A1");
  std::string t = console.Text();
  // rfind with position 0 can match only at the start, so this is a prefix test. Without
  // SetDefaultStyle the code list is empty and the sequence has no number.
  ASSERT_EQ(t.rfind("\x1b[m[", 0), 0u) << t;
  EXPECT_NE(t.find("] [INFO ] [MAIN   ]: Gate Name: A1\x1b[0m\n"), std::string::npos) << t;
  EXPECT_FALSE(log.writeFileEnable());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Calling SetDefaultStyle twice repeats the codes.
TEST_F(LoggerOutput, DefaultStyleTwiceRepeatsCodes) {
  LoggerSync log("UI", false);
  log.SetDefaultStyle();
  log.SetDefaultStyle();
  log.Warn("x");
  // The second call appends to the codes already there instead of replacing them, so the warning's
  // 33 appears twice in one sequence.
  EXPECT_EQ(console.Text().rfind("\x1b[33;33m[", 0), 0u) << console.Text();
}

// The file is named after the day output was enabled, even when lines come later.
TEST_F(LoggerOutput, FileKeepsTheDayOfEnabling) {
  LoggerSync log("GPIO", false);
  // Neither nested nor logs exists yet; enabling file output creates both.
  log.SetWriteFilesEnable(dir.path() + "/nested/logs", "G01", LocalTime(2025, 3, 4, 23, 59, 59, 0));
  EXPECT_EQ(log.fileName(), "2025-03-04:G01.txt");
  // Two seconds past the enabling time the date has changed. The line carries the new date but
  // goes into the file of 4 March, and no file for 5 March appears.
  log.Emit(Level::kInfo, "next day", LocalTime(2025, 3, 5, 0, 0, 1, 0));
  EXPECT_EQ(dir.Read("nested/logs/2025-03-04:G01.txt"),
            "[2025-03-05 00:00:01.000] [INFO ] [GPIO   ]: next day\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("nested/logs/2025-03-05:G01.txt")));
}

// Two loggers of the same gate append whole lines to one daily file; an existing file is
// appended to, not truncated; a logger that is gone leaves the others working.
TEST_F(LoggerOutput, SharedDailyFileAppends) {
  auto day = LocalTime(2025, 3, 4, 8, 0, 0, 0);
  dir.Write("2025-03-04:G01.txt", "earlier\n");
  LoggerSync a("MAIN", false);
  a.SetWriteFilesEnable(dir.path(), "G01", day);
  {
    // The inner scope destroys this logger before the other one writes. If its end closed
    // something both share, the line from MAIN would be lost.
    LoggerSync printer("PRINTER", false);
    printer.SetWriteFilesEnable(dir.path(), "G01", day);
    printer.Emit(Level::kInfo, "p", day);
  }
  a.Emit(Level::kInfo, "a", day);
  EXPECT_EQ(dir.Read("2025-03-04:G01.txt"),
            "earlier\n[2025-03-04 08:00:00.000] [INFO ] [PRINTER]: p\n"
            "[2025-03-04 08:00:00.000] [INFO ] [MAIN   ]: a\n");
}

// Needs a folder that cannot be created for whoever runs the test. For an ordinary user a parent
// with mode 0500 refuses new entries; root passes that check, so there the parent is a regular
// file, under which no folder can exist.
TEST_F(LoggerOutput, UnwritableFolderKeepsConsoleWorking) {
  if (::geteuid() == 0) {
    // root ignores permissions: use a path under a regular file instead.
    dir.Write("plainfile", "x");
  } else {
    ::mkdir(dir.File("ro").c_str(), 0500);
  }
  std::string bad = ::geteuid() == 0 ? dir.File("plainfile/logs") : dir.File("ro/logs");
  LoggerSync log("QR", false);
  log.SetWriteFilesEnable(bad, "G01");
  // The flag tells that file output was asked for, not that the file could be opened.
  EXPECT_TRUE(log.writeFileEnable());
  log.Info("still here");
  std::string t = console.Text();
  // Both failures are told on the console, first the folder and then the file, and the message
  // itself still comes through.
  EXPECT_NE(t.find("Error creating directory: "), std::string::npos) << t;
  EXPECT_NE(t.find("Error opening file: "), std::string::npos) << t;
  EXPECT_NE(t.find("[QR     ]: still here"), std::string::npos) << t;
  EXPECT_FALSE(std::filesystem::exists(bad));
}

// A body written into a log line is cut at a bounded length, at a character boundary, and
// the line says it was cut.
TEST_F(LoggerOutput, LongMessageIsCutWithAMarker) {
  auto day = LocalTime(2025, 3, 4, 8, 0, 0, 0);
  LoggerSync log("CLIENT", false);
  log.SetWriteFilesEnable(dir.path(), "G01", day);
  // The prefix has 20 bytes, so the body is 20 bytes over the limit. Replacing two bytes with two
  // keeps that size.
  std::string body = "Check LPR response: " + std::string(kMaxMessageBytes, 'x');
  // The first byte of the character is the last one allowed and the second falls just outside. A
  // cut at the limit would leave half a character, so the expected text ends one byte earlier.
  body.replace(kMaxMessageBytes - 1, 2, "\xc3\xa9");  // a two-byte character across the limit
  log.Emit(Level::kInfo, body, day);
  // Exactly at the limit nothing is cut and no marker is added.
  log.Emit(Level::kInfo, std::string(kMaxMessageBytes, 'y'), day);
  const std::string text = dir.Read("2025-03-04:G01.txt");
  const std::string head = "[2025-03-04 08:00:00.000] [INFO ] [CLIENT ]: ";
  // The marker gives the size of the whole body, not of the part that was kept.
  const std::string cut = head + body.substr(0, kMaxMessageBytes - 1) + " ...[cut, " + std::to_string(body.size()) +
                          " bytes in all]\n";
  EXPECT_EQ(text, cut + head + std::string(kMaxMessageBytes, 'y') + "\n");
  EXPECT_NE(console.Text().find(" ...[cut, "), std::string::npos);
}

// A log file that takes nothing (disk full) is reported on the console once for the
// whole process, however many loggers meet it, and again once writing works again.
TEST_F(LoggerOutput, FailingFileWritesAreReportedOncePerOutage) {
  auto day = LocalTime(2025, 3, 4, 8, 0, 0, 0);
  TempDir good;
  LoggerSync ok("QR", false);
  ok.SetWriteFilesEnable(good.path(), "G01", day);
  ok.Info("ready");  // a write that works: no outage going on
  // /dev/full opens like a normal file and fails each write with "No space left on device", so the
  // loggers get past opening and fail on writing.
  ASSERT_EQ(::symlink("/dev/full", dir.File("2025-03-04:G01.txt").c_str()), 0);
  LoggerSync a("MAIN", false), b("GPIO", false);
  a.SetWriteFilesEnable(dir.path(), "G01", day);
  b.SetWriteFilesEnable(dir.path(), "G01", day);
  // Drops what was printed during setup, so the counts below start at zero.
  console.Clear();
  // Six writes fail across two loggers, yet one report is expected, because the outage is
  // remembered for the process and not for each logger.
  for (int i = 0; i < 3; ++i) {
    a.Info("line ", i);
    b.Info("line ", i);
  }
  auto full = [&] { return console.LinesWith("No space left on device").size(); };
  EXPECT_EQ(full(), 1u) << console.Text();
  EXPECT_EQ(console.LinesWith("Error writing log file " + dir.File("2025-03-04:G01.txt")).size(), 1u);
  EXPECT_EQ(console.LinesWith("[MAIN   ]: line 2").size(), 1u) << "the console still gets every line";

  // A successful write by any logger ends the outage, here one with a different file. The file of
  // the other two is still full, so the next write by MAIN counts as a new outage and the total of
  // reports becomes 2.
  ok.Info("written");
  EXPECT_EQ(console.LinesWith("Log file writing works again").size(), 1u) << console.Text();
  a.Info("again");
  EXPECT_EQ(full(), 2u) << "a new outage is reported again";
}

// EXPECT_EXIT runs the block in a child process, since Fatal ends the process it is called in. The
// folder belongs to the parent, which reads the file afterwards and so proves that the line was on
// disk before the exit. The empty pattern accepts any error output.
TEST(LoggerFatal, WritesTheLineThenEndsWithStatusOne) {
  TempDir dir;
  EXPECT_EXIT(
      {
        LoggerSync log("MAIN", false);
        log.SetWriteFilesEnable(dir.path(), "G09", LocalTime(2025, 3, 4, 8, 0, 0, 0));
        log.SetDefaultStyle();
        log.Fatal("cannot go on: ", 3);
      },
      ::testing::ExitedWithCode(1), "");
  std::string text = dir.Read("2025-03-04:G09.txt");
  EXPECT_NE(text.find("] [FATAL] [MAIN   ]: cannot go on: 3\n"), std::string::npos) << text;
}

// A space goes between two neighbours when neither is a text. In "a", 3, 4, "b", true that holds
// just between 3 and 4, giving a3 4btrue. An Error counts as a non-text, hence "boom 5", but a
// text before it suppresses the space.
TEST(Sprint, SpaceOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Sprint("Gate Name: ", "A1"), "Gate Name: A1");
  EXPECT_EQ(Sprint(3, 4), "3 4");
  EXPECT_EQ(Sprint("a", 3, 4, "b", true), "a3 4btrue");
  EXPECT_EQ(Sprint(1, "x", 2), "1x2");
  EXPECT_EQ(Sprint(Error("boom"), 5), "boom 5");
  EXPECT_EQ(Sprint("err: ", Error("boom")), "err: boom");
  EXPECT_EQ(Sprint(1.5, false), "1.5 false");
  EXPECT_EQ(Sprint(), "");
}

// Gives each verb its own method to call: %v takes ToString and %+v takes ToDetailedString, and
// the two texts differ so that a mix-up shows.
struct Rec {
  int a = 1;
  std::string ToString() const { return "{1 x}"; }
  std::string ToDetailedString() const { return "{A:1 B:x}"; }
};

// Widths are minimums, so %03d pads 5 to 005 but leaves 1234 whole. An unsigned 4000000000 must
// not turn negative, and %.2f accepts an integer. A missing, surplus or mismatched argument does
// not throw: the problem is written into the text, as in %!d(MISSING), so a bad format still
// yields a log line.
TEST(Sprintf, VerbsUsedByTheSystem) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("Pin Loop1: %d", 17), "Pin Loop1: 17"},
      {Sprintf("%d", int64_t{-42}), "-42"},
      {Sprintf("%d", uint32_t{4000000000u}), "4000000000"},
      {Sprintf("%03d", 5), "005"},
      {Sprintf("%d.%03d detik", 15, 250), "15.250 detik"},
      {Sprintf("%03d", 1234), "1234"},
      {Sprintf("%s-%s", "a", std::string("b")), "a-b"},
      {Sprintf("%v", Error("911")), "911"},
      {Sprintf("%v", 12), "12"},
      {Sprintf("%v", 20.0f), "20"},
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%.2f", 2), "2.00"},
      {Sprintf("%v", Rec{}), "{1 x}"},
      {Sprintf("%+v", Rec{}), "{A:1 B:x}"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%d", "s"), "%!d(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zivarar::logger
