// Names and descriptions of table cases in parameterised tests: gtest and ctest show
// "Suite/Fixture.Test/loop_2_released_too_fast" instead of "/0", and a failing row is
// described by its name instead of a dump of its bytes.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace zivarar::testing {

// The words of a case as a test name (gtest allows only letters, digits and '_'):
// lower case, every run of other characters one '_'.
inline std::string CaseName(std::string_view words) {
  std::string out;
  for (char ch : words) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "unnamed" : out;
}

// Name generator for INSTANTIATE_TEST_SUITE_P over cases with a `name` member.
struct NameOfCase {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return CaseName(info.param.name);
  }
};

}  // namespace zivarar::testing
