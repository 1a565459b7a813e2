/*
 * Each formatting call appends its command bytes to buffer_, so the job is laid out in the order
 * of the calls, and a setting comes before the text it is meant for. Text is converted as a whole
 * by a converter kept per thread before it joins the same buffer. WriteRaw is separate from this:
 * it sends the bytes it is given and does not look at buffer_, so a caller passes Done() to print
 * the assembled job.
 */
#include "devices/escpos.h"

#include <iconv.h>

#include <cerrno>
#include <cmath>

namespace zivarar::escpos {

namespace {

// One converter per thread: an iconv descriptor must not be used by two threads at once.
class Cp437Converter {
 public:
  // A failed open is kept as the descriptor value -1; Convert then reports it on each call and the
  // destructor skips the close.
  Cp437Converter() : cd_(iconv_open("CP437", "UTF-8")) {}
  ~Cp437Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Result<std::string> Convert(std::string_view in) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return Error("code page 437 conversion unavailable");
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // initial state
    std::string out(in.size(), '\0');  // code page 437 never needs more bytes than UTF-8
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    // iconv takes a non-const pointer but only advances it, hence the const_cast above. On failure
    // the output is thrown away, so callers get the whole text or an error.
    if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      // src_left counts from the first byte that was not consumed: for "abc" plus a 3-byte
      // character without a code, 6 - 3 gives byte 3.
      size_t at = in.size() - src_left;
      if (errno == EINVAL) return Error("text ends inside a UTF-8 sequence");
      return Error("character at byte " + std::to_string(at) + " has no code page 437 form");
    }
    // Multi-byte input shrinks: a 2-byte "é" becomes one byte, leaving dst_left at 1 and a result
    // of length 1.
    out.resize(out.size() - dst_left);
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

Result<std::string> ToCodePage437(std::string_view utf8) {
  thread_local Cp437Converter conv;
  return conv.Convert(utf8);
}

Writer Writer::NewWriter(uint16_t vid, uint16_t pid, int cfgNum, int intfNum, int intfAlt) {
  Writer w;
  w.vid_ = vid;
  w.pid_ = pid;
  w.cfgNum_ = cfgNum;
  w.intfNum_ = intfNum;
  w.intfAlt_ = intfAlt;
  return w;
}

void Writer::SetUpsideDown(bool active) {
  upsideDown_ = active;
  Put({0x1B, 0x7B, static_cast<uint8_t>(active ? 1 : 0)});
}

void Writer::SetBold(bool active) { Put({0x1B, 0x45, static_cast<uint8_t>(active ? 1 : 0)}); }

void Writer::SetAlign(std::string_view align) {
  if (align == "left") {
    Put({0x1B, 0x61, 0x00});
  } else if (align == "center") {
    Put({0x1B, 0x61, 0x01});
  } else if (align == "right") {
    Put({0x1B, 0x61, 0x02});
  }
}

// Low byte goes first: 2.5 inches is 450 units, 0x01C2, sent as C2 01. Fractions of a unit are cut
// off. The negated comparison also turns NaN into 0, which a plain "units < 0" would let through
// to the cast.
void Writer::PutUnits(uint8_t a, uint8_t b, double inch) {
  double units = std::trunc(inch * 180.0);
  // The command carries 16 bits; out-of-range values are clamped rather than wrapped.
  if (!(units >= 0)) units = 0;
  if (units > 65535) units = 65535;
  auto n = static_cast<uint16_t>(units);
  Put({a, b, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
}

void Writer::SetLeftMargin(double inch) { PutUnits(0x1D, 0x4C, inch); }
void Writer::SetAreaWidth(double inch) { PutUnits(0x1D, 0x57, inch); }
void Writer::SetCharCode(uint8_t code) { Put({0x1B, 0x74, code}); }

Error Writer::Text(std::string_view a) {
  auto bytes = ToCodePage437(a);
  if (!bytes.ok()) return bytes.error();
  buffer_.insert(buffer_.end(), bytes->begin(), bytes->end());
  return {};
}

Error Writer::Textln(std::string_view a) {
  if (Error err = Text(a)) return err;
  NewLine();
  return {};
}

void Writer::NewLine() { Put({0x0A}); }

Error Writer::Qr(std::string_view content, uint8_t size) {
  if (content.size() > 0xFFFF - 3) return Error("QR content too long: " + std::to_string(content.size()) + " bytes");
  // The stored length includes the three bytes 31 50 30 that precede the content: 300 bytes of
  // content give 303, 0x012F, sent as 2F 01.
  size_t len = content.size() + 3;
  Put({0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});
  Put({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, size});
  Put({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33});
  Put({0x1D, 0x28, 0x6B, static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8), 0x31, 0x50, 0x30});
  buffer_.insert(buffer_.end(), content.begin(), content.end());
  Put({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
  return {};
}

void Writer::Print(uint8_t feed) { Put({0x1B, 0x64, feed}); }
void Writer::Cut() { Put({0x1B, 0x6D}); }

Error Writer::WriteRaw(const usb::Bytes& data, std::stop_token cancel, int timeout_ms) const {
  auto dev = usb::Open(vid_, pid_);
  if (!dev.ok()) return dev.error();
  // The configuration is selected before the claim because interfaces belong to the active
  // configuration. The first step that fails ends the call, and nothing is written.
  if (Error err = (*dev)->SetConfiguration(cfgNum_)) return err;
  if (Error err = (*dev)->ClaimInterface(intfNum_, intfAlt_)) return err;
  return (*dev)->WriteOut(1, data, timeout_ms, std::move(cancel));
}

}  // namespace zivarar::escpos
