/*
 * Checks the Base64 pair by round trip, against known text, and by the exact byte offset reported
 * for bad input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zivarar {
namespace {

TEST(Base64, RoundTripsAndRefusesWhatIsNotStandardBase64) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so each amount of fill. The explicit length
  // 3 keeps the leading NUL, where a plain C string would end.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d.ok()) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmE="), "fooba") << "line breaks are skipped";
  struct Case {
    const char* in;
    const char* error;
  };
  // Offsets count from 0: the space in the first case is byte 4, while the missing fill in
  // "Zm9vYg" is reported at 6, the end of the input.
  const Case bad[] = {
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},
      {"Zm9vYg", "illegal base64 data at input byte 6"},       // missing fill
      {"Zm9vY", "illegal base64 data at input byte 4"},        // one lone character
      {"Zm=vYmFy", "illegal base64 data at input byte 3"},     // data after fill
      {"Zg==Zg==", "illegal base64 data at input byte 4"},     // data after the end
      {"Zm9v-_==", "illegal base64 data at input byte 4"},     // the URL alphabet
  };
  for (const Case& c : bad) {
    auto d = Base64Decode(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().text(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace zivarar
