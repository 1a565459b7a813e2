#include "base/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/task.h"

namespace zivarar::logger {

namespace {

// Whether log file writes are failing (disk full, file system gone); one state for the
// whole process, so an outage is reported once however many loggers meet it.
std::atomic<bool> g_file_failing{false};

// Log files stop before the payment records do: when the file system of a log file
// runs low, file writes pause (the console keeps every line) until room comes back. A
// look at the free space at most once a second.
std::atomic<int64_t> g_space_checked_ns{0};  // 0: never looked
std::atomic<bool> g_logs_paused{false};

uint64_t LogReserveBytes(uint64_t total) { return std::min<uint64_t>(64ull << 20, total / 16); }

bool LogRoomLeft(int fd, const std::string& path) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = g_space_checked_ns.load(std::memory_order_relaxed);
  if ((last != 0 && now - last < 1'000'000'000) || !g_space_checked_ns.compare_exchange_strong(last, now)) {
    return !g_logs_paused.load(std::memory_order_relaxed);
  }
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return !g_logs_paused.load();
  const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const uint64_t reserve = LogReserveBytes(static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
  if (avail < reserve) {
    if (!g_logs_paused.exchange(true)) {
      WriteConsole("Log files paused: " + std::to_string(avail >> 10) + " KiB left on the file system of " + path +
                   " (the rest is kept for the payment records); lines go to the journal only\n");
    }
    return false;
  }
  if (g_logs_paused.exchange(false)) WriteConsole("Log files resumed: " + path + "\n");
  return true;
}

// exchange lets just one thread report each change of state, even when several fail together. On
// success the cheap load comes first, so normal writes do not modify the shared flag. The notices
// go to the console alone and so cannot come back here.
void NoteFileWrite(const std::string& path, int err) {
  if (err != 0) {
    if (!g_file_failing.exchange(true)) {
      WriteConsole("Error writing log file " + path + ": " + std::strerror(err) + "\n");
    }
  } else if (g_file_failing.load(std::memory_order_relaxed) && g_file_failing.exchange(false)) {
    WriteConsole("Log file writing works again: " + path + "\n");
  }
}

}  // namespace

// One append-mode descriptor per file path, shared by every logger writing there and
// closed when the last of them is gone (short-lived printer loggers do not pile up
// open files).
class LogFile {
 public:
  LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LogFile() { ::close(fd_); }
  void Write(std::string_view s) const {
    if (!LogRoomLeft(fd_, path_)) return;
    // O_APPEND: each write lands whole at the end of the file.
    int err = 0;
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : ENOSPC;
        break;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    NoteFileWrite(path_, err);
  }

 private:
  int fd_;
  std::string path_;
};

namespace {

// The console writer: lines wait in a bounded queue and one thread writes them.
class Console {
 public:
  // Does not wait for standard output: text that would push the queue over its byte limit is
  // counted and dropped. The writer thread is started by the first accepted line, under the lock,
  // so there is only one.
  void Write(std::string_view text) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (bytes_ + text.size() > kConsoleQueueBytes) {
        ++dropped_;
        return;
      }
      if (!started_) {
        started_ = true;
        Spawn([this] {  // lives as long as the process
          SetThreadName("log-console");
          Run();
        });
      }
      queue_.emplace_back(text);
      bytes_ += text.size();
    }
    cv_.notify_all();
  }

  // False means the time ran out with lines still pending. Checking writing_ matters because the
  // line being written has already left the queue.
  bool Flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return drained_.wait_for(lk, timeout, [this] { return queue_.empty() && !writing_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !queue_.empty(); });
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      // Taken and cleared under the lock; the notice about lost lines is printed before the next
      // line that was kept.
      const size_t dropped = dropped_;
      dropped_ = 0;
      writing_ = true;
      // Writing happens without the lock, or callers would wait on a blocked standard output.
      lk.unlock();
      if (dropped > 0) {
        WriteAll("[console: " + std::to_string(dropped) + " lines dropped while standard output was blocked]\n");
      }
      WriteAll(line);
      lk.lock();
      // Given back only after the write, so the line in progress still counts against the limit.
      bytes_ -= line.size();
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  // A failed write (closed reader, no standard output) drops the line.
  static void WriteAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      // Standard output may be in non-blocking mode; this waits up to a second for room and tries
      // again without dropping the line.
      if (n < 0 && errno == EAGAIN) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        (void)::poll(&p, 1, 1000);
        continue;
      }
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool started_ = false;
};

Console& TheConsole() {
  static Console* c = new Console;  // never destroyed: its thread outlives main
  return *c;
}

// Guards g_console_sink and stays held while the sink runs, so a sink must not call WriteConsole
// or SetConsoleSinkForTest itself.
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_console_sink;
std::atomic<bool> g_journal_console{false};

std::mutex g_files_mu;
// Weak pointers let a file close when its last logger lets go; the map entry stays behind,
// expired.
std::map<std::string, std::weak_ptr<LogFile>> g_files;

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

void WriteConsole(std::string_view text) {
  {
    std::lock_guard<std::mutex> lk(g_sink_mu);
    if (g_console_sink) {
      g_console_sink(text);
      return;
    }
  }
  TheConsole().Write(text);
}

void SetConsoleSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(g_sink_mu);
  g_console_sink = std::move(sink);
}

bool FlushConsole(std::chrono::milliseconds timeout) { return TheConsole().Flush(timeout); }

// _exit skips static destructors and atexit handlers, so other threads do not meet half-destroyed
// objects. A blocked console delays the exit by about a second at most.
void FlushAndExit(int status) {
  (void)FlushConsole(std::chrono::seconds(1));
  ::_exit(status);
}

std::string CapMessage(std::string_view message) {
  if (message.size() <= kMaxMessageBytes) return std::string(message);
  // The message is longer than the limit here, so message[cut] is in range. Bytes of the form
  // 10xxxxxx continue a character, and cutting before one would split it.
  size_t cut = kMaxMessageBytes;
  // Back up to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return std::string(message.substr(0, cut)) + " ...[cut, " + std::to_string(message.size()) + " bytes in all]";
}

// Pads short names to 7 so that the columns line up: "abc" becomes "[abc    ]". Longer names are
// kept whole.
std::string MakeTag(std::string_view name) {
  std::string t = "[";
  t += name;
  if (name.size() < 7) t.append(7 - name.size(), ' ');
  return t + "]";
}

std::string BuildLine(Level level, std::string_view tag, std::string_view message, TimePoint now) {
  char ms[8];
  // Zero-padded, so 7 ms reads ".007".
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
  if (message.size() > kMaxMessageBytes) {
    line += CapMessage(message);
  } else {
    line += message;
  }
  return line;
}

// The "<N>" prefix is the syslog priority that the systemd journal reads from a line's start;
// lower numbers are more severe.
std::string JournalForm(Level level, std::string_view line) {
  const char* priority = "<6>";
  switch (level) {
    case Level::kInfo: priority = "<6>"; break;
    case Level::kWarn: priority = "<4>"; break;
    case Level::kError: priority = "<3>"; break;
    case Level::kFatal: priority = "<2>"; break;
  }
  std::string out = priority;
  out += line;
  out += '\n';
  return out;
}

// systemd sets JOURNAL_STREAM to "device:inode" of the journal stream. The variable is inherited
// even when standard output was redirected, so it counts only if both numbers match the actual
// descriptor.
bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st{};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::set<std::string> OpenLogFiles() {
  std::set<std::string> open;
  std::lock_guard<std::mutex> lk(g_files_mu);
  for (const auto& [path, file] : g_files) {
    // Expired entries belong to files no logger holds any more, which leaves them open to removal
    // by the retention pass.
    if (!file.expired()) open.insert(path);
  }
  return open;
}

void SetJournalConsole(bool journal) { g_journal_console.store(journal, std::memory_order_relaxed); }

// Codes {1, 30, 41} give ESC[1;30;41m before the line, and the reset after it keeps the style from
// spreading. An empty list gives ESC[m, which is plain text.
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

// Appends to the style lists, so a second call repeats the codes.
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

// The date in the file name is fixed by now at this call; Emit does not change files at midnight,
// so a new day's file needs another call.
void LoggerSync::SetWriteFilesEnable(const std::string& path, const std::string& object_name,
                                     TimePoint now) {
  object_name_ = object_name;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) WriteConsole("Error creating directory: " + ec.message() + "\n");
  path_ = path;
  file_name_ = FormatLocal(now, "%Y-%m-%d") + ":" + object_name_ + ".txt";
  std::string full = path_ + "/" + file_name_;

  // Lets go of the previous file first; if this logger was its last user, it is closed here.
  file_.reset();
  {
    // Held across lookup and open, so two loggers for one path end up with one descriptor.
    // WriteConsole below takes g_sink_mu inside this lock, so the two must not be taken in the
    // opposite order.
    std::lock_guard<std::mutex> lk(g_files_mu);
    auto it = g_files.find(full);
    // lock() gives null when the last user is gone, and the file is then opened afresh.
    if (it != g_files.end()) file_ = it->second.lock();
    if (!file_) {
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
        file_ = std::make_shared<LogFile>(fd, full);
        g_files[full] = file_;
      }
    }
  }
  // Set even when the open failed; Emit therefore tests file_ as well, and such a logger writes to
  // the console only.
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

// The file comes first and is written directly, so a line dropped by the full console queue is
// still in the file. Line and newline go in one call to keep lines from different threads apart.
void LoggerSync::Emit(Level level, std::string_view message, TimePoint now) {
  std::string line = BuildLine(level, tag_, message, now);
  if (write_file_enable_ && file_) file_->Write(line + "\n");
  WriteConsole(g_journal_console.load(std::memory_order_relaxed) ? JournalForm(level, line)
                                                                  : ConsoleForm(StyleOf(level), line));
}

// Does not return: the process ends with status 1.
void LoggerSync::EmitFatal(std::string_view message) {
  Emit(Level::kFatal, message);
  FlushAndExit(1);
}

}  // namespace zivarar::logger
