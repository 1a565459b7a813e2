// Text without the characters at its ends that a file or a header pads it with.
#pragma once

#include <string>
#include <string_view>

namespace zivarar {

inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

// s without any of chars at its start and its end.
inline std::string Trim(std::string_view s, std::string_view chars = kBlanks) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(chars) - b + 1));
}

}  // namespace zivarar
