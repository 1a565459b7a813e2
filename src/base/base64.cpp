/*
 * Converts bytes to Base64 text and back, with one alphabet behind both directions: the encoder
 * indexes it, the decoder uses a reverse table built from it at compile time. Decoding gathers
 * sextets in an accumulator, emits bytes when a quantum of four places is full, and stops with an
 * offset error at the first character it refuses.
 */
#include "base/base64.h"

#include <array>

namespace zivarar {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  // -1 marks a byte outside the alphabet; 0 would not do, being the value of 'A'. "=" is -1 as
  // well, so Base64Decode has to handle it before the lookup.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = DecodeTable();

Error Illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters and "==", two give three and "=". For "A" (65) both
    // sextets are 16, hence "QQ==".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;      // sextets in the current quantum
  int fill = 0;      // "=" seen in the current quantum
  bool done = false;  // a quantum closed with fill: nothing may follow
  size_t last = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (done) return Illegal(i);
    if (c == '=') {
      // Fill only in the last one or two places of a quantum with at least two sextets.
      if (have + fill < 2) return Illegal(i);
      ++fill;
      if (have + fill == 4) {
        // Two sextets hold 12 bits and three hold 18, so the shifts drop the 4 or 2 bits below the
        // last whole byte. For "QQ==" acc is 1040, and 1040 >> 4 is 65, "A".
        if (fill == 2) {
          out += static_cast<char>(acc >> 4);
        } else {
          out += static_cast<char>(acc >> 10);
          out += static_cast<char>((acc >> 2) & 0xFF);
        }
        done = true;
      }
      continue;
    }
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0 || fill > 0) return Illegal(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (!done && (have != 0 || fill != 0)) {
    // An unfinished quantum: the error points at its first missing character.
    size_t at = have + fill == 1 ? last : text.size();
    return Illegal(at);
  }
  return out;
}

}  // namespace zivarar
