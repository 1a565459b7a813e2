// The HTTP layer's texts: the local time stamp of requests, form bodies.
#include <gtest/gtest.h>

#include "net/http.h"
#include "net/utils.h"
#include "support/console_capture.h"

namespace zivarar {
namespace {

using zivarar::testing::LocalTime;

TEST(GetTimeStr, TrailingFractionZerosAreTrimmed) {
  struct Case {
    int ms;
    const char* want;
  } cases[] = {
      {0, "2025-03-04 10:20:30"},      {500, "2025-03-04 10:20:30.5"},
      {120, "2025-03-04 10:20:30.12"}, {123, "2025-03-04 10:20:30.123"},
      {5, "2025-03-04 10:20:30.005"},  {50, "2025-03-04 10:20:30.05"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::GetTimeStrAt(LocalTime(2025, 3, 4, 10, 20, 30, c.ms)), c.want);
  // Sub-millisecond parts are dropped, not rounded.
  EXPECT_EQ(api::GetTimeStrAt(LocalTime(2025, 3, 4, 10, 20, 30, 0) + std::chrono::microseconds(999)),
            "2025-03-04 10:20:30");
}

TEST(FormEncode, SortedKeysEscapingAndRepeatedKeys) {
  EXPECT_EQ(api::FormEncode({{"username", "gate 1"}, {"source", "ZIVARAR"}, {"password", "a&b=c"}}),
            "password=a%26b%3Dc&source=ZIVARAR&username=gate+1");
  // A repeated key keeps its values in the order given, next to each other.
  EXPECT_EQ(api::FormEncode({{"type", "emergency_x"}, {"title", "Barrier di A B"}, {"date", ""},
                             {"type", "emergency_x"}, {"gate_id", "G01"}}),
            "date=&gate_id=G01&title=Barrier+di+A+B&type=emergency_x&type=emergency_x");
  EXPECT_EQ(api::FormEncode({{"b", "1"}, {"B", "2"}, {"a_b", "3"}}), "B=2&a_b=3&b=1");
  EXPECT_EQ(api::FormEncode({{"k", "~-._ /+%\n\xc3\xa9"}}), "k=~-._+%2F%2B%25%0A%C3%A9");
  EXPECT_EQ(api::FormEncode({}), "");
}

}  // namespace
}  // namespace zivarar
