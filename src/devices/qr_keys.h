// Key reports of the QR scanner into characters, and characters into codes: a code ends
// when the scanner has been quiet for more than 300 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zivarar::qr {

// HID key code -> character: 4..29 "A".."Z", 30..38 "1".."9", 39 "0".
extern const std::map<int, std::string> ScanCodeMap;

inline constexpr uint8_t kLeftShift = 0x02;
inline constexpr int64_t kQuietGapMs = 300;

// The character of key code key under the modifier byte: a letter is upper-case only
// with the left Shift alone. nullopt when the key is not in the map.
std::optional<char> KeyChar(uint8_t modifier, uint8_t key);

// What one keyboard report (modifier, reserved, key codes...) types: nothing (shorter
// than 3 bytes, or every key released), a character, or a key the map lacks.
struct KeyReport {
  enum class Kind { kNone, kChar, kUnknown };
  Kind kind = Kind::kNone;
  char c = 0;       // kChar
  uint8_t key = 0;  // the key code (kChar, kUnknown)
};
KeyReport ReadReport(const uint8_t* report, size_t size);

// Characters collected since the last code (the read loop's own).
class CodeCollector {
 public:
  explicit CodeCollector(int64_t startMs) : lastMs_(startMs) {}
  void Add(char c, int64_t nowMs);
  // Once more than kQuietGapMs have passed since the last character: the collected code
  // when it has at least 3 characters (then emptied). One or two characters are not a
  // code; they are dropped, reported in dropped, so they cannot prefix the next one.
  std::string TakeIfQuiet(int64_t nowMs, std::string* dropped = nullptr);
  // The first moment at which TakeIfQuiet ends the characters collected; nullopt when
  // none are.
  std::optional<int64_t> GapEnd() const;

 private:
  std::string data_;
  int64_t lastMs_;
};

}  // namespace zivarar::qr
