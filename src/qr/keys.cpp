/*
 * Turns key codes into characters and gathers them into a scanned code, whose end is recognised by
 * a pause in the input.
 */
#include "qr/keys.h"

#include <cctype>

namespace zivarar::qr {

namespace {

std::map<int, std::string> BuildMap() {
  std::map<int, std::string> m;
  for (int k = 0; k < 26; ++k) m[4 + k] = std::string(1, static_cast<char>('A' + k));
  for (int k = 0; k < 9; ++k) m[30 + k] = std::string(1, static_cast<char>('1' + k));
  m[39] = "0";
  return m;
}

}  // namespace

const std::map<int, std::string> ScanCodeMap = BuildMap();

std::optional<char> KeyChar(uint8_t modifier, uint8_t key) {
  auto it = ScanCodeMap.find(key);
  if (it == ScanCodeMap.end()) return std::nullopt;
  char c = it->second[0];
  // The map holds capitals: key 4 gives 'A' when modifier equals kLeftShift and 'a' otherwise.
  // Digits are unaffected.
  if (modifier != kLeftShift) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c;
}

void CodeCollector::Add(char c, int64_t nowMs) {
  std::lock_guard<std::mutex> lk(mu_);
  data_.push_back(c);
  lastMs_ = nowMs;
}

std::string CodeCollector::TakeIfQuiet(int64_t nowMs, std::string* dropped) {
  std::lock_guard<std::mutex> lk(mu_);
  // A gap of exactly kQuietGapMs is still too short. Past it the buffer is emptied either way,
  // even when the code is too short to return.
  if (data_.empty() || nowMs - lastMs_ <= kQuietGapMs) return "";
  std::string out;
  out.swap(data_);
  if (out.size() > 2) return out;
  if (dropped) *dropped = out;
  return "";
}

}  // namespace zivarar::qr
