/*
 * Checks the texts made from amounts and times, and the parser that reads timestamps. getDuration
 * reports an unreadable date by an empty text and a logged error, so its tests capture the
 * console; parseTime returns the error to its caller instead.
 */
#include <gtest/gtest.h>

#include "base/texts.h"
#include "support/console_capture.h"

namespace zivarar {
namespace {

using zivarar::testing::ConsoleCapture;
using zivarar::testing::LocalTime;

TEST(FormatRupiah, GroupsThousandsWithPoints) {
  struct Case {
    int64_t amount;
    const char* want;
  } cases[] = {
      {0, "Rp 0"},           {950, "Rp 950"},           {999, "Rp 999"},
      {1000, "Rp 1.000"},    {5000, "Rp 5.000"},        {1234567, "Rp 1.234.567"},
      {100000000, "Rp 100.000.000"}, {-1000, "Rp -1.000"}, {-100, "Rp -.100"},
  };
  for (const auto& c : cases) EXPECT_EQ(control::formatRupiah(c.amount), c.want) << c.amount;
}

TEST(GetDuration, Forms) {
  ConsoleCapture console;
  // Days and hours appear only when needed, but 0 jam is kept once there are days. Milliseconds
  // are cut, not rounded: 1 s less 0.123456789 s is 0.876543211 s, shown as 0.876. February 2024
  // has 29 days, so the last case spans 25 hours.
  struct Case {
    const char* in;
    const char* out;
    const char* want;
  } cases[] = {
      {"2025-03-01 10:00:00", "2025-03-01 11:30:15.250", "1 jam 30 menit 15.250 detik"},
      {"2025-03-01 10:00:00", "2025-03-01 10:00:45", "0 menit 45.000 detik"},
      {"2025-03-01 08:00:00", "2025-03-03 09:05:07", "2 hari 1 jam 5 menit 7.000 detik"},
      {"2025-03-01 08:00:00", "2025-03-02 08:00:00", "1 hari 0 jam 0 menit 0.000 detik"},
      {"2025-03-01 10:00:00", "2025-03-01 10:00:05.5", "0 menit 5.500 detik"},
      {"2025-03-01 10:00:00.25", "2025-03-01 10:00:00.75", "0 menit 0.500 detik"},
      {"2025-03-01 10:00:00.123456789", "2025-03-01 10:00:01", "0 menit 0.876 detik"},
      {"2024-02-28 23:00:00", "2024-03-01 00:00:00", "1 hari 1 jam 0 menit 0.000 detik"},
  };
  for (const auto& c : cases) EXPECT_EQ(control::getDuration(c.in, c.out), c.want) << c.in << " -> " << c.out;
  // Readable dates must log nothing.
  EXPECT_EQ(console.Text(), "");
}

TEST(GetDuration, UnparsableDatesAreEmptyAndLogged) {
  ConsoleCapture console;
  // One side is valid in each call, so the logged line shows which side failed.
  EXPECT_EQ(control::getDuration("01-03-2025 10:00", "2025-03-01 10:00:05"), "");
  EXPECT_EQ(console.LinesWith("[ERROR] [CONTROL]: Fail to parse time IN").size(), 1u) << console.Text();
  EXPECT_EQ(control::getDuration("2025-03-01 10:00:05", "yesterday"), "");
  EXPECT_EQ(console.LinesWith("[ERROR] [CONTROL]: Fail to parse time OUT").size(), 1u) << console.Text();
}

TEST(ParseTime, Layouts) {
  // A point needs at least one digit after it, and impossible dates or hours such as 30 February
  // or 24:00 are refused, not rolled over into the next day.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2025-03-01 10:00:00", true},  {"2025-03-01 10:00:00.5", true},
      {"2025-03-01 10:00:00.12", true}, {"2025-03-01 10:00:00.123456", true},
      {"2025-03-01T10:00:00", false}, {"2025-03-01 10:00", false},
      {"2025-03-01 10:00:00.", false}, {"2025-03-01 10:00:00Z", false},
      {"2025-02-30 10:00:00", false}, {"2025-13-01 10:00:00", false},
      {"2025-03-01 24:00:00", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto r = control::parseTime(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), std::string("error parsing time string: ") + c.text);
    }
  }
  // Read as UTC.
  auto r = control::parseTime("1970-01-02 00:00:01.5");
  ASSERT_TRUE(r.ok());
  // One day is 86400 s; with 1.5 s more that is 86401.5 s, or 86401500 ms.
  EXPECT_EQ(UnixMillis(*r), 86401500);
}

}  // namespace
}  // namespace zivarar
