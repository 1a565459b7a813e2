/*
 * Turns requests into framed bytes and answers back into typed values, reporting bad input as an
 * error instead of throwing. ScanAnswer judges a receive buffer that may still be growing, while
 * ParseAnswer splits a finished frame and checks neither the STX nor the declared length. The data
 * it yields still begins with the three status bytes, which is the layout StatusOf and ParseRecord
 * expect. ParseRecord in turn relies on DecodeDateTime and BigEndian for its binary fields.
 */
#include "devices/reader_protocol.h"

#include <ctime>

#include "base/hex.h"
#include "base/log_format.h"

namespace zivarar::paymentreader {

std::string ToHex(const uint8_t* p, size_t n) { return zivarar::ToHex(static_cast<const void*>(p), n); }

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each nibble must be a decimal digit: 0x59 gives 59, while 0x5a gives -1, which DecodeDateTime
// rejects.
int Bcd(uint8_t b) {
  int hi = b >> 4, lo = b & 0x0f;
  if (hi > 9 || lo > 9) return -1;
  return hi * 10 + lo;
}

// Keeps the last two decimal digits of a non-negative v, so 59 becomes 0x59.
uint8_t ToBcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

}  // namespace

Result<Bytes> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("invalid hexadecimal text: odd length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    // The position is that of the pair's first digit, even when the second one is bad.
    if (hi < 0 || lo < 0) return Error("invalid hexadecimal text: bad digit at " + std::to_string(2 * i));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

uint8_t CalcLRC(const uint8_t* p, size_t n) {
  uint8_t lrc = 0;
  for (size_t i = 0; i < n; ++i) lrc ^= p[i];
  return lrc;
}

Bytes BuildFrame(const Bytes& command, const Bytes& data) {
  size_t len = command.size() + data.size();
  Bytes f;
  f.reserve(len + 4);
  f.push_back(kSTX);
  // The length counts command and data but not the LRC: 3 command bytes and 4 data bytes give 00
  // 07 in a frame of 11 bytes.
  f.push_back(static_cast<uint8_t>(len >> 8));
  f.push_back(static_cast<uint8_t>(len));
  f.insert(f.end(), command.begin(), command.end());
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(CalcLRC(f.data() + 1, f.size() - 1));
  return f;
}

Result<Answer> ParseAnswer(const Bytes& frame) {
  // Must come first: below two bytes, the size - 2 in the LRC call would wrap around.
  if (frame.size() < 2) return Error(logger::Sprintf("short frame (%d bytes)", frame.size()));
  uint8_t got = frame.back();
  uint8_t want = CalcLRC(frame.data() + 1, frame.size() - 2);
  if (got != want) return Error(logger::Sprintf("invalid LRC (%d != %d)", got, want));
  if (frame.size() < kMinAnswerFrame) return Error(logger::Sprintf("short frame (%d bytes)", frame.size()));
  Answer a;
  a.response = frame[3];
  // In the smallest frame of 5 bytes both iterators meet, so data is empty.
  a.data.assign(frame.begin() + 4, frame.end() - 1);
  return a;
}

FrameScan ScanAnswer(const uint8_t* p, size_t n) {
  if (n == 0) return FrameScan::kNeedMore;
  if (p[0] != kSTX) return FrameScan::kMalformed;
  if (n < 3) return FrameScan::kNeedMore;
  size_t len = static_cast<size_t>(p[1]) << 8 | p[2];
  if (len == 0) return FrameScan::kMalformed;  // not even a response code
  // The 4 are the STX, two length bytes and the LRC: a declared length of 4 makes a frame of 8
  // bytes.
  size_t total = len + 4;
  if (n < total) return FrameScan::kNeedMore;
  if (n > total) return FrameScan::kMalformed;
  return CalcLRC(p + 1, n - 2) == p[n - 1] ? FrameScan::kComplete : FrameScan::kMalformed;
}

std::string StatusOf(const Bytes& data) { return data.size() < 3 ? "" : ToHex(data.data(), 3); }

Bytes EncodeDateTime(TimePoint t) {
  std::time_t tt = Clock::to_time_t(t);
  if (Clock::from_time_t(tt) > t) --tt;  // the whole second that holds t
  std::tm tm{};
  localtime_r(&tt, &tm);
  int year = tm.tm_year + 1900;
  // The year takes two bytes, century first: 2024 is sent as 20 24.
  return {ToBcd(tm.tm_mday), ToBcd(tm.tm_mon + 1), ToBcd(year / 100), ToBcd(year % 100),
          ToBcd(tm.tm_hour),  ToBcd(tm.tm_min),     ToBcd(tm.tm_sec)};
}

Result<TimePoint> DecodeDateTime(const uint8_t* p) {
  int v[7];
  for (int i = 0; i < 7; ++i) {
    v[i] = Bcd(p[i]);
    if (v[i] < 0) return Error("invalid date and time: " + ToHex(p, 7));
  }
  std::tm tm{};
  tm.tm_mday = v[0];
  tm.tm_mon = v[1] - 1;
  tm.tm_year = v[2] * 100 + v[3] - 1900;
  tm.tm_hour = v[4];
  tm.tm_min = v[5];
  tm.tm_sec = v[6];
  // A negative value lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  if (v[1] < 1 || v[1] > 12 || v[0] < 1 || v[4] > 23 || v[5] > 59 || v[6] > 59) {
    return Error("invalid date and time: " + ToHex(p, 7));
  }
  // mktime normalises its argument in place, so it gets a copy and tm keeps the fields as read for
  // the comparison.
  std::tm check = tm;
  std::time_t t = std::mktime(&check);
  // mktime moves 31 February to March: such a date does not exist.
  if (t == static_cast<std::time_t>(-1) || check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon) {
    return Error("invalid date and time: " + ToHex(p, 7));
  }
  // A year the clock cannot hold (before 1678 or after 2261, from a reader whose clock
  // was never set) would overflow it.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (t <= -kLimit || t >= kLimit) return Error("invalid date and time: " + ToHex(p, 7));
  return Clock::from_time_t(t);
}

std::string CardTypeText(uint8_t type) {
  static const char* const kTexts[] = {"Unknown",          "Zidirar Prepaid Card", "MANDIRI eMoney Card",
                                       "BRI BRIZZI Card",  "BNI Tapcash Card",     "BCA FLAZZ Card",
                                       "DKI JakCard",      "NOBU Card",            "MEGA MegaCash Card",
                                       "QR Payment"};
  // The bound matches the ten entries of kTexts; a new text needs both changed.
  if (type <= 9) return kTexts[type];
  if (type == 'A') return "A";
  if (type == 'M') return "Mifare";
  return "Invalid CardType";
}

uint32_t BigEndian(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  // The bytes 00 00 27 10 give 10000. With n above 4 the leading bytes are shifted out.
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

Result<Transaction> ParseRecord(const Bytes& d) {
  // Every fixed offset below depends on this check, as does the read of the type byte at d[3].
  if (!RecordComplete(d)) {
    size_t need = d.size() > 3 ? RecordSize(d[3]) : kCardRecordSize;
    return Error(logger::Sprintf("short answer (%d bytes, the record needs %d)", d.size(), need));
  }
  Transaction t;
  t.Raw = ToHex(d.data() + 3, d.size() - 3);
  t.CardType = d[3];
  t.MID = ToHex(d.data() + 4, 8);
  t.TID = ToHex(d.data() + 12, 4);
  auto when = DecodeDateTime(d.data() + 16);
  if (!when.ok()) return when.error();
  t.DateTime = *when;
  if (t.CardType == 9) {
    t.QRPaymentType = d[23];
    t.DeductAmount = BigEndian(d.data() + 24, 4);
    t.OrderId = ToHex(d.data() + 28, 22);
    t.TransactionId = ToHex(d.data() + 50, 36);
    if (d.size() > 87) t.RFU = ToHex(d.data() + 87, d.size() - 87);
  } else {
    t.CardNumber = ToHex(d.data() + 23, 8);
    t.DeductAmount = BigEndian(d.data() + 31, 4);
    t.RemainBalance = BigEndian(d.data() + 35, 4);
    t.Counter = BigEndian(d.data() + 39, 4);
    // A card record of exactly 43 bytes leaves this text empty.
    t.TransactionLog = ToHex(d.data() + 43, d.size() - 43);
  }
  return t;
}

}  // namespace zivarar::paymentreader
