// Named loggers: each line goes, plain, to the gate's daily log file (once file output
// is enabled) and, wrapped in console colour codes, to standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "base/log_format.h"

namespace zivarar::logger {

enum class Level { kInfo, kWarn, kError, kFatal };

class LogFile;  // one shared append handle per file path

class LoggerSync {
 public:
  LoggerSync(std::string_view name, bool debug_mode);

  void SetDefaultStyle();
  void SetWriteFilesEnable(const std::string& path, const std::string& object_name);
  // Same, with the moment whose local date names the file.
  void SetWriteFilesEnable(const std::string& path, const std::string& object_name, TimePoint now);

  template <typename... A> void Info(const A&... a) { Emit(Level::kInfo, Sprint(a...)); }
  template <typename... A> void Warn(const A&... a) { Emit(Level::kWarn, Sprint(a...)); }
  template <typename... A> void Error(const A&... a) { Emit(Level::kError, Sprint(a...)); }
  template <typename... A> [[noreturn]] void Fatal(const A&... a) { EmitFatal(Sprint(a...)); }
  template <typename... A> void Infof(std::string_view f, const A&... a) { Emit(Level::kInfo, Sprintf(f, a...)); }
  template <typename... A> void Warnf(std::string_view f, const A&... a) { Emit(Level::kWarn, Sprintf(f, a...)); }
  template <typename... A> void Errorf(std::string_view f, const A&... a) { Emit(Level::kError, Sprintf(f, a...)); }

  void Emit(Level level, std::string_view message);
  void Emit(Level level, std::string_view message, TimePoint now);
  [[noreturn]] void EmitFatal(std::string_view message);

  const std::string& tag() const { return tag_; }
  const std::string& fileName() const { return file_name_; }
  bool writeFileEnable() const { return write_file_enable_; }

 private:
  const std::vector<int>& StyleOf(Level level) const;

  std::string tag_;
  bool en_debug_;
  std::vector<int> info_style_, warn_style_, error_style_, debug_style_, panic_style_, fatal_style_;
  bool write_file_enable_ = false;
  std::string object_name_;
  std::shared_ptr<LogFile> file_;
  std::string file_name_;
  std::string path_;
};

// "[" + name + "]", the name right-padded with spaces to 7 characters.
std::string MakeTag(std::string_view name);
// The line without newline: "[YYYY-MM-DD HH:MM:SS.mmm] [INFO ] [TAG    ]: message".
std::string BuildLine(Level level, std::string_view tag, std::string_view message, TimePoint now);
// ESC[codes m + line + ESC[0m + "\n".
std::string ConsoleForm(const std::vector<int>& codes, std::string_view line);
// "<N>" + line + "\n" with the line's syslog priority: <2> fatal, <3> error, <4> warning,
// <6> info. The journal takes the prefix as the entry's priority and keeps the text clean.
std::string JournalForm(Level level, std::string_view line);

// The log files that loggers of this process have open ("<folder>/<file name>" as the
// loggers were given them).
std::set<std::string> OpenLogFiles();

// Whether standard output is the systemd journal's stream: JOURNAL_STREAM
// ("<device>:<inode>") names the descriptor that standard output is.
bool StdoutIsJournal();
// Console lines from then on in the journal's form (true) or with colour codes (false,
// the default).
void SetJournalConsole(bool journal);

// The longest message one line carries; a longer one is cut there (at a character
// boundary) and ends with the marker " ...[cut, N bytes in all]".
inline constexpr size_t kMaxMessageBytes = 16 * 1024;
std::string CapMessage(std::string_view message);

// Process-wide console writer. A line is queued and written to standard output, in one
// write, by the writer's own thread, so a caller never waits on a slow or blocked
// standard output (a full journal pipe, a closed reader). While standard output takes
// nothing, up to kConsoleQueueBytes of lines wait; beyond that lines are dropped and,
// once writing works again, one line tells how many. Tests may divert the writer to a
// sink (called at once, on the caller's thread; nullptr restores standard output).
inline constexpr size_t kConsoleQueueBytes = 1024 * 1024;
void WriteConsole(std::string_view text);
void SetConsoleSinkForTest(std::function<void(std::string_view)> sink);
// Waits until the queued lines are written, at most timeout; true when they are.
bool FlushConsole(std::chrono::milliseconds timeout);
// Ends the process with status after the queued console lines are written (waiting at
// most a second for them).
[[noreturn]] void FlushAndExit(int status);

}  // namespace zivarar::logger
