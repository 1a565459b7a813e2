// The reader's frames, LRC, BCD date and time, record layouts and card type texts, and
// the session's test of a record read back after a lost deduct answer.
#include <gtest/gtest.h>

#include "devices/sti.h"
#include "devices/reader_protocol.h"
#include "support/console_capture.h"

namespace zivarar::paymentreader {
namespace {

// For constants in these tests only: the result is dereferenced without a check, so the text must
// have an even number of valid hex digits.
Bytes Hex(const std::string& h) { return *FromHex(h); }

// A time with zero milliseconds, because the reader's date field holds whole seconds and a decoded
// value must compare equal to it. It is local time, as the field carries no zone.
TimePoint Dec14() { return testing::LocalTime(2025, 12, 14, 13, 5, 9, 0); }

TEST(ReaderFrameTest, CommandFrames) {
  // Check balance at 14 December 2025 13:05:09 with wait time 1.
  Bytes data = EncodeDateTime(Dec14());
  data.insert(data.end(), {0x00, 0x01});
  // The length 00 0c counts 3 command bytes, 7 date bytes and 2 wait time bytes. It leaves out the
  // STX, itself and the LRC.
  Bytes body = Hex("000cef0102141220251305090001");
  Bytes want = {kSTX};
  want.insert(want.end(), body.begin(), body.end());
  want.push_back(CalcLRC(body));
  EXPECT_EQ(BuildFrame(Hex(kCmdCheckBalance), data), want);

  // Deduct 5000: date, 00 00 13 88, wait time; length 00 10.
  Bytes d = EncodeDateTime(Dec14());
  d.insert(d.end(), {0x00, 0x00, 0x13, 0x88, 0x00, 0x01});
  Bytes f = BuildFrame(Hex(kCmdDeduct), d);
  // Two hex digits stand for each byte. The first 12 are STX, length and command; the amount
  // starts after 1 + 2 + 3 + 7 = 13 bytes, which is digit 26.
  EXPECT_EQ(ToHex(f).substr(0, 12), "020010ef0103");
  EXPECT_EQ(ToHex(f).substr(26, 12), "000013880001");
  // The LRC covers length to last data byte. Skipping the STX and the LRC itself leaves size - 2
  // bytes.
  EXPECT_EQ(f.back(), CalcLRC(f.data() + 1, f.size() - 2));

  // No data: length 00 03.
  EXPECT_EQ(BuildFrame(Hex(kCmdGetLastTransaction), {}), (Bytes{0x02, 0x00, 0x03, 0xef, 0x01, 0x05, 0xe8}));
}

TEST(ReaderFrameTest, AnswerFrames) {
  Bytes ok = {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
  ok.push_back(CalcLRC(ok.data() + 1, ok.size() - 1));
  auto a = ParseAnswer(ok);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->response, 0);
  EXPECT_EQ(StatusOf(a->data), "000000");

  // The error shows the received LRC first and the computed one second, both in decimal. For the
  // garbage, 0x13 ^ 0x37 ^ 0x00 is 36 and the last byte 0x42 is 66. The four-byte frame has a
  // matching LRC and is still refused, because it has no response code.
  struct Case {
    const char* name;
    Bytes frame;
    std::string err;
  } cases[] = {
      {"last byte changed", {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x05}, "invalid LRC (5 != 4)"},
      {"garbage", {0xff, 0x13, 0x37, 0x00, 0x42}, "invalid LRC (66 != 36)"},
      {"one byte", {0x02}, "short frame (1 bytes)"},
      {"LRC right but no response code", {0x02, 0x00, 0x01, 0x01}, "short frame (4 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseAnswer(c.frame);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.err);
  }
  // Response code and a status shorter than 3 bytes.
  auto r = ParseAnswer({0x02, 0x00, 0x02, 0x02, 0x01, 0x01});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->response, 2);
  EXPECT_EQ(StatusOf(r->data), "");
  EXPECT_EQ(StatusOf(Hex("011002")), "011002");
}

// The framing decision on the bytes received so far: a whole frame ends the answer at
// once; anything else waits for more bytes or for the silence that ends it as it is.
TEST(ReaderFrameTest, ScanAnswer) {
  // The length is taken from the text as written and not computed, which lets a case declare a
  // length that does not match its data.
  auto frame = [](const std::string& bodyHex) {  // STX, body (length ... data), LRC
    Bytes body = Hex(bodyHex);
    Bytes f = {kSTX};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(CalcLRC(body));
    return f;
  };
  const Bytes ok = frame("0004000000" "00");
  // 0x11 is 17: response code 1, status 3, card type 1, card number 8 and balance 4 bytes. With
  // STX, length and LRC the frame has 21 bytes.
  const Bytes balance = frame("0011" "00" "000000" "02" "6032981234567890" "00004e20");
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto head = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  Bytes badLrc = balance;
  // XOR with a value other than zero is certain to change the byte, whatever the correct LRC is.
  badLrc.back() ^= 0x5a;

  // A declared length L makes a frame of L + 4 bytes. Fewer bytes mean more are needed, exactly
  // that many are checked by LRC, and more are malformed, even if they hold a second good frame. A
  // first byte other than STX is malformed at once, since waiting could not repair it.
  struct Case {
    const char* name;
    Bytes bytes;
    FrameScan want;
  } cases[] = {
      {"nothing yet", {}, FrameScan::kNeedMore},
      {"STX only", {kSTX}, FrameScan::kNeedMore},
      {"half a length", {kSTX, 0x00}, FrameScan::kNeedMore},
      {"whole status answer", ok, FrameScan::kComplete},
      {"whole balance answer", balance, FrameScan::kComplete},
      {"response code 2 and a short status", Bytes{0x02, 0x00, 0x02, 0x02, 0x01, 0x01}, FrameScan::kComplete},
      {"first piece of a split frame", head(balance, balance.size() / 2), FrameScan::kNeedMore},
      {"all but the LRC", head(balance, balance.size() - 1), FrameScan::kNeedMore},
      {"wrong LRC", badLrc, FrameScan::kMalformed},
      {"a byte beyond the length", cat(ok, {0x00}), FrameScan::kMalformed},
      {"two frames back to back", cat(ok, ok), FrameScan::kMalformed},
      {"frame then CR LF", cat(balance, {0x0d, 0x0a}), FrameScan::kMalformed},
      {"garbage first", Bytes{0xff, 0x13, 0x37, 0x00, 0x42}, FrameScan::kMalformed},
      {"garbage, then a frame", cat({0x0d}, ok), FrameScan::kMalformed},
      {"length without a response code", Bytes{kSTX, 0x00, 0x00, 0x00}, FrameScan::kMalformed},
      // A frame that declares more than the reader sent waits for the rest (and the
      // silence ends it as it is when nothing comes).
      {"length larger than sent", frame("00ff00000000"), FrameScan::kNeedMore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanAnswer(c.bytes), c.want);
  }
  // Byte by byte, a frame is never whole before its last byte.
  for (size_t n = 0; n < balance.size(); ++n) EXPECT_EQ(ScanAnswer(balance.data(), n), FrameScan::kNeedMore) << n;
}

TEST(ReaderFrameTest, DateTimeField) {
  // The 999 ms are dropped, not rounded up, so the second stays 09.
  EXPECT_EQ(EncodeDateTime(Dec14() + std::chrono::milliseconds(999)), Hex("14122025130509"));
  EXPECT_EQ(EncodeDateTime(testing::LocalTime(2026, 1, 2, 0, 0, 0, 0)), Hex("02012026000000"));
  // The decoder gets a pointer without a length and needs 7 readable bytes; the caller has to
  // check the size first.
  auto back = DecodeDateTime(Hex("14122025130509").data());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Dec14());

  // In order: a nibble that is no decimal digit, month 13, day 0, 31 February, hour 24, minute 60
  // and second 60. The day must be checked against its month, not just against 31.
  for (const char* bad : {"1412202513050a", "14132025130509", "00122025130509", "31022025130509",
                          "14122025240509", "14122025136009", "14122025130560",
                          // years the clock cannot hold
                          "02030201000000", "01019999000000"}) {
    SCOPED_TRACE(bad);
    auto r = DecodeDateTime(Hex(bad).data());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("invalid date and time: ") + bad);
  }
}

// Status, card type, MID, TID, date; then the card or QR fields.
Bytes CardRecord(const std::string& tail = "") {
  // The common part is 3 + 1 + 8 + 4 + 7 = 23 bytes and the card fields are 8 + 4 + 4 + 4 = 20,
  // hence the 43 bytes a card record needs. The tail comes after them and ends up in
  // TransactionLog.
  return Hex("000000" "02" "0011223344556677" "a1b2c3d4" "14122025130509" "6032981234567890" "00001388"
             "00003a98" "0000002a" + tail);
}

TEST(ReaderFrameTest, Records) {
  auto card = ParseRecord(CardRecord("deadbeef"));
  ASSERT_TRUE(card.ok()) << card.error().text();
  EXPECT_EQ(card->CardType, 2);
  EXPECT_EQ(card->MID, "0011223344556677");
  EXPECT_EQ(card->TID, "a1b2c3d4");
  EXPECT_EQ(card->DateTime, Dec14());
  EXPECT_EQ(card->CardNumber, "6032981234567890");
  EXPECT_EQ(card->DeductAmount, 5000u);
  EXPECT_EQ(card->RemainBalance, 15000u);
  EXPECT_EQ(card->Counter, 42u);
  EXPECT_EQ(card->TransactionLog, "deadbeef");
  // Raw is the whole record in hex without the 3 status bytes, which are the first 6 digits.
  EXPECT_EQ(card->Raw, ToHex(CardRecord("deadbeef")).substr(6));

  std::string order(44, '1'), trx(72, '2');
  // Card type 09 selects the QR layout. The order id is 22 bytes and the transaction id 36, so the
  // needed size is 23 + 1 + 4 + 22 + 36 = 86. The 00 byte after them belongs neither to
  // TransactionId nor to RFU.
  Bytes qr = Hex("000000" "09" "0011223344556677" "a1b2c3d4" "14122025130509" "07" "00002710" + order + trx +
                 "00" "abcd");
  auto q = ParseRecord(qr);
  ASSERT_TRUE(q.ok()) << q.error().text();
  EXPECT_EQ(q->QRPaymentType, 7);
  EXPECT_EQ(q->DeductAmount, 10000u);
  EXPECT_EQ(q->OrderId, order);
  EXPECT_EQ(q->TransactionId, trx);
  EXPECT_EQ(q->RFU, "abcd");
  EXPECT_EQ(q->CardNumber, "");

  Bytes full = CardRecord();
  // With the status alone the card type is unknown and the card size of 43 is reported. The record
  // with the impossible date is filled up with 20 zero bytes to reach 43, otherwise the length
  // error would come first and hide the date error.
  struct Case {
    const char* name;
    Bytes data;
    std::string err;
  } cases[] = {
      {"card record one byte short", Bytes(full.begin(), full.end() - 1),
       "short answer (42 bytes, the record needs 43)"},
      {"QR record cut after the order id", Bytes(qr.begin(), qr.begin() + 60),
       "short answer (60 bytes, the record needs 86)"},
      {"status only", Hex("000000"), "short answer (3 bytes, the record needs 43)"},
      {"date that does not exist", Hex("000000" "02" "0011223344556677" "a1b2c3d4" "31022025130509" +
                                       ToHex(Bytes(20, 0))),
       "invalid date and time: 31022025130509"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRecord(c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(ReaderFrameTest, CardTypeTexts) {
  struct Case {
    int type;
    const char* text;
  } cases[] = {{0, "Unknown"},           {1, "Zidirar Prepaid Card"}, {2, "MANDIRI eMoney Card"},
               {3, "BRI BRIZZI Card"},   {4, "BNI Tapcash Card"},     {5, "BCA FLAZZ Card"},
               {6, "DKI JakCard"},       {7, "NOBU Card"},            {8, "MEGA MegaCash Card"},
               {9, "QR Payment"},        {10, "Invalid CardType"},    {12, "Invalid CardType"},
               {65, "A"},                {77, "Mifare"},              {255, "Invalid CardType"}};
  // The type is kept as an int so that a failure prints it as a number; a uint8_t would be
  // streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(CardTypeText(static_cast<uint8_t>(c.type)), c.text) << c.type;
}

TEST(ReaderFrameTest, HexErrorsDoNotQuoteTheText) {
  EXPECT_EQ(ToHex(Hex("0aFF")), "0aff");
  // One text has an odd number of digits and the other ends in letters that are not hex, so both
  // ways of failing are covered. The hex may be a key, and error texts can end up in logs.
  for (const char* secret : {"a1132c8de7a5b1820", "a1q8p4c8h3j7w8lm"}) {
    auto r = FromHex(secret);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().find("a1b2"), std::string::npos) << r.error().text();
  }
}

TEST(FallbackRecordTest, OnlyThisDeductionBelongsToTheVehicle) {
  Transaction rec;
  rec.CardNumber = "6032981234567890";
  rec.DeductAmount = 5000;
  rec.DateTime = Dec14();
  // The record's time has whole seconds, so the send time must be cut to seconds before comparing:
  // sent at 09.700 and stamped 09 still belongs. Sent at 10 and stamped 09 is older and does not.
  struct Case {
    const char* name;
    std::string card;
    uint32_t amount;
    TimePoint sent;
    bool belongs;
  } cases[] = {
      {"same card, amount, second", rec.CardNumber, 5000, Dec14() + std::chrono::milliseconds(700), true},
      {"stamped after the command", rec.CardNumber, 5000, Dec14() - std::chrono::seconds(1), true},
      {"another card", "6032980000000001", 5000, Dec14(), false},
      {"another amount", rec.CardNumber, 7000, Dec14(), false},
      {"older than the command", rec.CardNumber, 5000, Dec14() + std::chrono::seconds(1), false},
      {"a previous vehicle's", rec.CardNumber, 5000, Dec14() + std::chrono::hours(2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FallbackMismatch returns the reason for a mismatch; an empty text means the record is this
    // deduction.
    EXPECT_EQ(payment::FallbackMismatch(rec, c.card, c.amount, c.sent).empty(), c.belongs);
  }
}

}  // namespace
}  // namespace zivarar::paymentreader
