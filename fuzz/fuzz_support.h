// Shared pieces of the fuzz targets: quiet loggers and a small reader of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace zivarar::fuzz {

// The code under test logs freely; a fuzzer runs it millions of times, so its console
// lines are dropped.
inline void QuietLogs() { logger::SetConsoleSinkForTest([](std::string_view) {}); }

// A property the parser promised and did not keep: report it the way a crash is.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// The input as lines: Line() takes up to the next '\n' (dropped), Rest() everything left.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : s_(reinterpret_cast<const char*>(data), size) {}
  std::string Line() {
    size_t nl = s_.find('\n');
    std::string out(s_.substr(0, nl));
    s_ = nl == std::string_view::npos ? std::string_view() : s_.substr(nl + 1);
    return out;
  }
  uint8_t Byte() {
    if (s_.empty()) return 0;
    auto b = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return b;
  }
  std::string Rest() const { return std::string(s_); }

 private:
  std::string_view s_;
};

}  // namespace zivarar::fuzz
