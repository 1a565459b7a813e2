// The STI e-money reader's wire format: command and answer frames with their LRC, the
// BCD date and time field, the transaction record layout and the card type texts.
// Pure functions; the Reader (reader.h) puts them on the serial line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace zivarar::paymentreader {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kSTX = 0x02;

// The reader's commands (the three bytes EF 01 xx), as hexadecimal text.
inline constexpr const char* kCmdInitialize = "ef0101";
inline constexpr const char* kCmdCheckBalance = "ef0102";
inline constexpr const char* kCmdDeduct = "ef0103";
inline constexpr const char* kCmdCancelDeductCorrection = "ef0104";
inline constexpr const char* kCmdGetLastTransaction = "ef0105";

// Smallest answer frame: STX, length (2), response code, LRC.
inline constexpr size_t kMinAnswerFrame = 5;
// Answer data (from the first status byte) a record needs: cards, and QR payments.
inline constexpr size_t kCardRecordSize = 43;
inline constexpr size_t kQrRecordSize = 86;

// Lower-case hexadecimal text of bytes.
std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
// Decodes hexadecimal text (either case). The error never quotes the text: it may be
// the reader key.
Result<Bytes> FromHex(std::string_view hex);

// XOR of every byte.
uint8_t CalcLRC(const uint8_t* p, size_t n);
inline uint8_t CalcLRC(const Bytes& b) { return CalcLRC(b.data(), b.size()); }

// STX, length (data + 3, most significant byte first), the 3 command bytes, data, LRC of
// everything after the STX.
Bytes BuildFrame(const Bytes& command, const Bytes& data);

struct Answer {
  uint8_t response = 0;  // byte 3
  Bytes data;            // bytes 4 .. one before the LRC
};
// Checks the LRC (XOR of every byte but the first and the last equals the last) and
// splits the frame. A frame shorter than kMinAnswerFrame is an error.
Result<Answer> ParseAnswer(const Bytes& frame);

// Where the bytes received so far for one answer stand.
enum class FrameScan {
  kComplete,   // one whole frame: STX, the declared length (response code and data),
               // a matching LRC, and nothing after it
  kNeedMore,   // the beginning of a frame: more bytes are due
  kMalformed,  // anything else: no STX first, a length with no response code, a wrong
               // LRC, or bytes beyond the declared length
};
// Answer frames declare the bytes after the length field but before the LRC (the
// response code and the data): a whole frame is that length plus 4 bytes.
FrameScan ScanAnswer(const uint8_t* p, size_t n);
inline FrameScan ScanAnswer(const Bytes& b) { return ScanAnswer(b.data(), b.size()); }

// The 3-byte status at the start of answer data as 6 lower-case hex digits; "" when
// the data is shorter than 3 bytes.
std::string StatusOf(const Bytes& data);

// Local date and time DDMMYYYYhhmmss, each pair of digits one BCD byte (7 bytes).
Bytes EncodeDateTime(TimePoint t);
// Reads 7 BCD bytes at p as local date and time; digits, ranges and the calendar date
// are checked.
Result<TimePoint> DecodeDateTime(const uint8_t* p);

// Text form of the reader's card kind byte.
std::string CardTypeText(uint8_t type);

struct CardInfo {
  uint8_t Type = 0;
  std::string Number;  // 16 hex digits
  uint32_t Balance = 0;
};

// A deduction record: the answer of a successful deduct or of get-last-transaction.
struct Transaction {
  std::string Raw;  // hex of the answer data after the status: the settlement record
  uint8_t CardType = 0;
  std::string MID;
  std::string TID;
  TimePoint DateTime{};
  uint32_t DeductAmount = 0;
  std::string CardNumber;
  uint32_t RemainBalance = 0;
  uint32_t Counter = 0;
  std::string TransactionLog;
  uint8_t QRPaymentType = 0;
  std::string OrderId;
  std::string TransactionId;
  std::string RFU;

  bool operator==(const Transaction&) const = default;
};

// Answer data a record of this card type needs (status included).
inline size_t RecordSize(uint8_t cardType) { return cardType == 9 ? kQrRecordSize : kCardRecordSize; }
// True when data holds a card type byte and the whole layout of that type.
inline bool RecordComplete(const Bytes& data) { return data.size() > 3 && data.size() >= RecordSize(data[3]); }

// Reads a record from answer data (status at offset 0). Data shorter than its card
// type's layout, or a date and time that does not read, is an error.
Result<Transaction> ParseRecord(const Bytes& data);

// Unsigned big-endian number of n bytes at p.
uint32_t BigEndian(const uint8_t* p, size_t n);

}  // namespace zivarar::paymentreader
