// Fixed-width decimal fields of date and time texts.
#pragma once

#include <cstddef>
#include <string>

namespace zivarar {

// Reads the n decimal digits of s at pos into out; false when any is not a digit or
// the text is too short.
inline bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace zivarar
