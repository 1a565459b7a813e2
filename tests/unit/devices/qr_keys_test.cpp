// The scanner's key map with the Shift rule, and how the quiet gap cuts codes.
#include <gtest/gtest.h>

#include "devices/qr_keys.h"

namespace zivarar::qr {
namespace {

TEST(QrKeysTest, KeyMap) {
  // 26 letters and 10 digits. Letters start at key 4, so Q is 4 + 16 = 20; digits run from 30 for
  // 1 to 38 for 9, with 0 last at 39.
  EXPECT_EQ(ScanCodeMap.size(), 36u);
  // A letter is upper case only when the modifier byte is exactly 0x02. Another bit, even the
  // second Shift, gives lower case. Digits ignore the modifier.
  struct Case {
    uint8_t mod, key;
    std::optional<char> want;
  } cases[] = {
      {0x02, 4, 'A'},  {0x02, 29, 'Z'},        {0x00, 20, 'q'},          {0x20, 4, 'a'} /* right Shift */,
      {0x22, 4, 'a'} /* both Shifts */,        {0x03, 4, 'a'} /* Shift and Ctrl */,
      {0x02, 30, '1'}, {0x00, 38, '9'},        {0x02, 39, '0'},          {0x00, 40, std::nullopt} /* Enter */,
      {0x00, 44, std::nullopt} /* space */,    {0x02, 45, std::nullopt} /* '-' */,
      {0x00, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyChar(c.mod, c.key), c.want) << int(c.mod) << " " << int(c.key);
  }
}

TEST(QrKeysTest, Reports) {
  using K = KeyReport::Kind;
  // Byte 0 is the modifier and byte 2 the first key code. Key code 0 means no key, even with Shift
  // still held, and differs from a key that is not in the map. The character is 0 unless the kind
  // is kChar.
  struct Case {
    const char* name;
    std::vector<uint8_t> report;
    K kind;
    char c;
  } cases[] = {
      {"Shift A", {0x02, 0, 4, 0, 0, 0, 0, 0}, K::kChar, 'A'},
      {"digit", {0x00, 0, 39, 0, 0, 0, 0, 0}, K::kChar, '0'},
      {"every key released", {0x02, 0, 0, 0, 0, 0, 0, 0}, K::kNone, 0},
      {"Enter is not in the map", {0x00, 0, 40, 0, 0, 0, 0, 0}, K::kUnknown, 0},
      {"too short for a key code", {0x02, 0}, K::kNone, 0},
      {"only the first key code counts", {0x00, 0, 0, 4, 0, 0, 0, 0}, K::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyReport r = ReadReport(c.report.data(), c.report.size());
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.c, c.c);
  }
}

TEST(QrKeysTest, QuietGapCutsCodes) {
  struct Case {
    const char* name;
    int pauseMs;  // between "ABC" and "DEF"
    std::vector<std::string> codes;
  } cases[] = {
      {"250 ms pause keeps one code", 250, {"ABCDEF"}},
      {"exactly 300 ms keeps one code", 300, {"ABCDEF"}},
      {"350 ms pause splits it", 350, {"ABC", "DEF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeCollector col(0);
    std::vector<std::string> got;
    int64_t t = 1000;
    // The dispatcher's 5 ms ticks while the characters arrive 10 ms apart.
    auto tickUntil = [&](int64_t end) {
      // The end is passed by value, so a call with t + 10 keeps its limit while the loop moves t
      // itself.
      for (; t <= end; t += 5) {
        std::string code = col.TakeIfQuiet(t);
        if (!code.empty()) got.push_back(code);
      }
    };
    for (char ch : std::string("ABC")) {
      col.Add(ch, t);
      tickUntil(t + 10);
    }
    // A, B and C are added at 1000, 1015 and 1030, and t is then 1045, so t - 15 is the time of C.
    // Ticks stop 5 ms before D. With a 350 ms pause the tick at 1335 sees 305 ms of quiet and
    // takes ABC.
    int64_t last = t - 15;
    tickUntil(last + c.pauseMs - 5);
    t = last + c.pauseMs;
    for (char ch : std::string("DEF")) {
      col.Add(ch, t);
      tickUntil(t + 10);
    }
    tickUntil(t + 400);
    EXPECT_EQ(got, c.codes);
  }
}

TEST(QrKeysTest, CodeDeliveredJustAfterTheGapAndFragmentsDropped) {
  CodeCollector col(0);
  col.Add('a', 100);
  col.Add('b', 110);
  col.Add('c', 120);
  // The quiet time must be more than 300 ms: 420 - 120 is exactly 300 and gives nothing yet.
  // Taking a code empties the collector, so it is delivered once.
  EXPECT_EQ(col.TakeIfQuiet(420), "");
  EXPECT_EQ(col.TakeIfQuiet(421), "abc");
  EXPECT_EQ(col.TakeIfQuiet(900), "");

  // One or two stray characters never prefix the next code.
  col.Add('x', 1000);
  std::string dropped;
  EXPECT_EQ(col.TakeIfQuiet(1301, &dropped), "");
  EXPECT_EQ(dropped, "x");
  for (char ch : std::string("T123")) col.Add(ch, 2000);
  // The result is T123 and not xT123, so the fragment was cleared when it was dropped.
  EXPECT_EQ(col.TakeIfQuiet(2301), "T123");
}

}  // namespace
}  // namespace zivarar::qr
