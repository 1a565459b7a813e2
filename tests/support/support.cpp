#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/console_capture.h"

namespace zivarar::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/zivarar-test-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  path_ = d ? d : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream(File(name), std::ios::binary | std::ios::trunc) << content;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

}  // namespace zivarar::testing

// GLib keeps one-off allocations (per-thread and type-system data of GStreamer) that it
// never frees by design; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
