/*
 * Builds timestamped log lines and sends each one to the console in colour and, once a file is set
 * up, to a file as plain text. Emit drives this: BuildLine makes the text, the shared LogFile
 * appends it, then ConsoleForm and WriteConsole print it. SetWriteFilesEnable has to run before
 * lines can reach a file, and it fixes the file's date at that moment. One mutex guards the
 * console and its test sink, another the table of open files.
 */
#include "logger/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace zivarar::logger {

// One append-mode descriptor per file path, shared by every logger writing there and
// closed when the last of them is gone (short-lived printer loggers do not pile up
// open files).
class LogFile {
 public:
  // Takes ownership of an open descriptor, which the destructor closes.
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() { ::close(fd_); }
  void Write(std::string_view s) const {
    // O_APPEND: each write lands whole at the end of the file.
    ssize_t r = ::write(fd_, s.data(), s.size());
    (void)r;
  }

 private:
  int fd_;
};

namespace {

std::mutex g_console_mu;
std::function<void(std::string_view)> g_console_sink;

std::mutex g_files_mu;
// Weak pointers, so the table itself keeps no file open. An expired entry stays until its path is
// opened again.
std::map<std::string, std::weak_ptr<LogFile>> g_files;

// Loops because write may take only part of the text: 4 of 10 bytes written leaves 6 for the next
// pass. An interrupted call is retried; after another error the rest is dropped.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

const char* LevelLabel(Level level) {
  switch (level) {
    case Level::kInfo: return "[INFO ] ";
    case Level::kWarn: return "[WARN ] ";
    case Level::kError: return "[ERROR] ";
    case Level::kFatal: return "[FATAL] ";
  }
  return "";
}

}  // namespace

// The lock is held for the whole write so lines from different threads do not mix. The sink also
// runs under it and must not call WriteConsole itself, or it would deadlock.
void WriteConsole(std::string_view text) {
  std::lock_guard<std::mutex> lk(g_console_mu);
  if (g_console_sink) {
    g_console_sink(text);
    return;
  }
  WriteAll(STDOUT_FILENO, text);
}

void SetConsoleSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(g_console_mu);
  g_console_sink = std::move(sink);
}

// Pads short names to seven characters so messages line up: "MAIN" becomes "[MAIN   ]". Longer
// names are kept whole.
std::string MakeTag(std::string_view name) {
  std::string t = "[";
  t += name;
  if (name.size() < 7) t.append(7 - name.size(), ' ');
  return t + "]";
}

std::string BuildLine(Level level, std::string_view tag, std::string_view message, TimePoint now) {
  char ms[8];
  // Zero-padded, so 7 ms reads ".007" and not ".7".
  std::snprintf(ms, sizeof ms, ".%03d", MillisOf(now));
  std::string line;
  line.reserve(48 + tag.size() + message.size());
  line += '[';
  line += FormatLocal(now, "%Y-%m-%d %H:%M:%S");
  line += ms;
  line += "] ";
  line += LevelLabel(level);
  line += tag;
  line += ": ";
  line += message;
  return line;
}

// Joins the codes with semicolons: {1, 30, 41} gives "1;30;41" before the "m". The closing reset
// keeps the colour from running into later output.
std::string ConsoleForm(const std::vector<int>& codes, std::string_view line) {
  std::string out = "\x1b[";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ';';
    out += std::to_string(codes[i]);
  }
  out += 'm';
  out += line;
  out += "\x1b[0m\n";
  return out;
}

LoggerSync::LoggerSync(std::string_view name, bool debug_mode)
    : tag_(MakeTag(name)), en_debug_(debug_mode) {
  (void)en_debug_;
}

void LoggerSync::SetDefaultStyle() {
  info_style_.push_back(37);
  warn_style_.push_back(33);
  error_style_.push_back(31);
  debug_style_.insert(debug_style_.end(), {3, 2});
  panic_style_.insert(panic_style_.end(), {1, 30, 45});
  fatal_style_.insert(fatal_style_.end(), {1, 30, 41});
}

void LoggerSync::SetWriteFilesEnable(const std::string& path, const std::string& object_name) {
  SetWriteFilesEnable(path, object_name, Clock::now());
}

void LoggerSync::SetWriteFilesEnable(const std::string& path, const std::string& object_name,
                                     TimePoint now) {
  object_name_ = object_name;
  std::error_code ec;
  // The error_code overload does not throw, so a directory failure is only reported and set-up
  // carries on.
  std::filesystem::create_directories(path, ec);
  if (ec) WriteConsole("Error creating directory: " + ec.message() + "\n");
  path_ = path;
  file_name_ = FormatLocal(now, "%Y-%m-%d") + ":" + object_name_ + ".txt";
  std::string full = path_ + "/" + file_name_;

  // Let go of the previous file first, so a failed open leaves no file instead of the old one.
  file_.reset();
  {
    // Held across lookup, open and insert, so two loggers with the same path end up sharing one
    // descriptor. WriteConsole is called under this lock, so the order is files first, then
    // console.
    std::lock_guard<std::mutex> lk(g_files_mu);
    auto it = g_files.find(full);
    if (it != g_files.end()) file_ = it->second.lock();
    if (!file_) {
      // O_TRUNC is used only when stat finds no file, so an existing log keeps its lines and is
      // appended to.
      struct stat st;
      if (::stat(full.c_str(), &st) != 0) {
        int cfd = ::open(full.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (cfd < 0) {
          WriteConsole(std::string("Error creating file: ") + std::strerror(errno) + "\n");
        } else {
          ::close(cfd);
        }
      }
      int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        WriteConsole(std::string("Error opening file: ") + std::strerror(errno) + "\n");
      } else {
        file_ = std::make_shared<LogFile>(fd);
        g_files[full] = file_;
      }
    }
  }
  // Set even if the open failed; Emit also checks file_, so such a logger still prints to the
  // console.
  write_file_enable_ = true;
}

const std::vector<int>& LoggerSync::StyleOf(Level level) const {
  switch (level) {
    case Level::kInfo: return info_style_;
    case Level::kWarn: return warn_style_;
    case Level::kError: return error_style_;
    case Level::kFatal: return fatal_style_;
  }
  return info_style_;
}

void LoggerSync::Emit(Level level, std::string_view message) { Emit(level, message, Clock::now()); }

void LoggerSync::Emit(Level level, std::string_view message, TimePoint now) {
  std::string line = BuildLine(level, tag_, message, now);
  // The newline is joined on first so that text and line end go out in one write.
  if (write_file_enable_ && file_) file_->Write(line + "\n");
  WriteConsole(ConsoleForm(StyleOf(level), line));
}

// Does not return. The line has already gone out through unbuffered writes when _exit skips
// destructors and exit handlers.
void LoggerSync::EmitFatal(std::string_view message) {
  Emit(Level::kFatal, message);
  ::_exit(1);
}

}  // namespace zivarar::logger
