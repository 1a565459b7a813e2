/*
 * Checks that ParseJson accepts 64 levels of nesting and refuses the 65th, whatever brackets stand
 * inside strings.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zivarar {
namespace {

std::string Nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJson, RefusesNestingBeyondTheLimitAndCountsOnlyBracketsOutsideStrings) {
  // Objects and arrays share one count: 63 brackets around {"a":1} make 64 levels, 64 make 65. The
  // siblings reach only 41, since each closing bracket gives its level back.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"64 levels", Nested(64), true},
      {"65 levels", Nested(65), false},
      {"objects count too", Nested(63, "{\"a\":1}"), true},
      {"object at level 65", Nested(64, "{\"a\":1}"), false},
      {"brackets inside a string", "[\"" + std::string(500, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(500, '{') + "\"]", true},
      {"siblings do not add up", "[" + Nested(40) + "," + Nested(40) + "]", true},
      {"malformed", "{\"a\":", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.error().text();
  }
  // Far deeper than the limit, this must come back as an ordinary error instead of exhausting the
  // stack.
  auto deep = ParseJson(Nested(300000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "JSON nested deeper than 64 levels");
}

}  // namespace
}  // namespace zivarar
