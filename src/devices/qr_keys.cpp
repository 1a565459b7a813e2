/*
 * Looks up the first key of a report in a table and gathers characters until a quiet gap ends the
 * code. TakeIfQuiet has to be tried before Add, since Add restarts the gap and would join a late
 * key to the old code.
 */
#include "devices/qr_keys.h"

#include <cctype>
#include <string_view>

namespace zivarar::qr {

namespace {

std::map<int, std::string> BuildMap() {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Zero comes last because its key code follows that of 9: k = 9 gives 30 + 9 = 39.
  static constexpr std::string_view kDigits = "1234567890";
  std::map<int, std::string> m;
  for (size_t k = 0; k < kLetters.size(); ++k) m.emplace(4 + static_cast<int>(k), kLetters.substr(k, 1));
  for (size_t k = 0; k < kDigits.size(); ++k) m.emplace(30 + static_cast<int>(k), kDigits.substr(k, 1));
  return m;
}

}  // namespace

const std::map<int, std::string> ScanCodeMap = BuildMap();

std::optional<char> KeyChar(uint8_t modifier, uint8_t key) {
  auto it = ScanCodeMap.find(key);
  if (it == ScanCodeMap.end()) return std::nullopt;
  char c = it->second[0];
  // Digits pass through tolower unchanged, so Shift with 1 still gives "1".
  if (modifier != kLeftShift) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c;
}

KeyReport ReadReport(const uint8_t* report, size_t size) {
  KeyReport r;
  if (size < 3 || report[2] == 0) return r;
  r.key = report[2];
  auto c = KeyChar(report[0], r.key);
  r.kind = c ? KeyReport::Kind::kChar : KeyReport::Kind::kUnknown;
  r.c = c.value_or(0);
  return r;
}

void CodeCollector::Add(char c, int64_t nowMs) {
  data_.push_back(c);
  lastMs_ = nowMs;
}

std::optional<int64_t> CodeCollector::GapEnd() const {
  if (data_.empty()) return std::nullopt;
  // The extra 1 matches the strict comparison in TakeIfQuiet: after a key at 1000, 1300 is still
  // too early and 1301 ends the code.
  return lastMs_ + kQuietGapMs + 1;
}

std::string CodeCollector::TakeIfQuiet(int64_t nowMs, std::string* dropped) {
  if (data_.empty() || nowMs - lastMs_ <= kQuietGapMs) return "";
  std::string out;
  // Emptied before the length check, so that short leftovers go too.
  out.swap(data_);
  if (out.size() > 2) return out;
  if (dropped) *dropped = out;
  return "";
}

}  // namespace zivarar::qr
