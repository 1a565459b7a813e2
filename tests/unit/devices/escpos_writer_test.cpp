// The bytes of every ESC/POS command the writer emits, and the code page 437 texts.
#include <gtest/gtest.h>

#include <functional>

#include "devices/escpos.h"
#include "devices/printer.h"

namespace zivarar::escpos {
namespace {

using Bytes = usb::Bytes;

// Runs one operation on a fresh writer and returns what it appended. Nothing is carried over
// between calls, so an expected byte list starts at offset 0 and an empty list means the operation
// added nothing.
Bytes Of(std::function<void(Writer&)> f) {
  Writer w = Writer::NewWriter(0x0fe6, 0x811e, 1, 0, 0);
  f(w);
  return w.Done();
}

TEST(EscposWriterTest, CommandBytes) {
  // The two distances are given in inches and come out as 1/180 inch units, cut down to a whole
  // number and sent low byte first. 0.23622 * 180 = 42.5 gives 42 (0x2A 0x00), 2.75591 * 180 =
  // 496.06 gives 496 (0xF0 0x01), and 2.0 gives 360 (0x68 0x01). A negative margin becomes 0.
  // Alignment names must match in lower case; another spelling emits no command.
  struct Case {
    const char* name;
    std::function<void(Writer&)> op;
    Bytes want;
  } cases[] = {
      {"upside down on", [](Writer& w) { w.SetUpsideDown(true); }, {0x1B, 0x7B, 0x01}},
      {"upside down off", [](Writer& w) { w.SetUpsideDown(false); }, {0x1B, 0x7B, 0x00}},
      {"bold on", [](Writer& w) { w.SetBold(true); }, {0x1B, 0x45, 0x01}},
      {"bold off", [](Writer& w) { w.SetBold(false); }, {0x1B, 0x45, 0x00}},
      {"align left", [](Writer& w) { w.SetAlign("left"); }, {0x1B, 0x61, 0x00}},
      {"align center", [](Writer& w) { w.SetAlign("center"); }, {0x1B, 0x61, 0x01}},
      {"align right", [](Writer& w) { w.SetAlign("right"); }, {0x1B, 0x61, 0x02}},
      {"align Center", [](Writer& w) { w.SetAlign("Center"); }, {}},
      {"align empty", [](Writer& w) { w.SetAlign(""); }, {}},
      {"left margin 6 mm", [](Writer& w) { w.SetLeftMargin(0.23622); }, {0x1D, 0x4C, 0x2A, 0x00}},
      {"area width 70 mm", [](Writer& w) { w.SetAreaWidth(2.75591); }, {0x1D, 0x57, 0xF0, 0x01}},
      {"margin above 255 units", [](Writer& w) { w.SetLeftMargin(2.0); }, {0x1D, 0x4C, 0x68, 0x01}},
      {"negative margin", [](Writer& w) { w.SetLeftMargin(-1.0); }, {0x1D, 0x4C, 0x00, 0x00}},
      {"char code", [](Writer& w) { w.SetCharCode(0); }, {0x1B, 0x74, 0x00}},
      {"char code 16", [](Writer& w) { w.SetCharCode(16); }, {0x1B, 0x74, 0x10}},
      {"new line", [](Writer& w) { w.NewLine(); }, {0x0A}},
      {"print and feed", [](Writer& w) { w.Print(5); }, {0x1B, 0x64, 0x05}},
      {"cut", [](Writer& w) { w.Cut(); }, {0x1B, 0x6D}},
      {"ascii text", [](Writer& w) { (void)w.Text("Rp 5.000"); }, {'R', 'p', ' ', '5', '.', '0', '0', '0'}},
      {"text line", [](Writer& w) { (void)w.Textln("AB"); }, {'A', 'B', 0x0A}},
      {"text format", [](Writer& w) { (void)w.Textf("ID : %s\n", std::string("T1")); },
       {'I', 'D', ' ', ':', ' ', 'T', '1', 0x0A}},
      {"code page 437 letters", [](Writer& w) { (void)w.Text("é£ñÄ°½█"); },
       {0x82, 0x9C, 0xA4, 0x8E, 0xF8, 0xAB, 0xDB}},
      {"unconvertible text appends nothing", [](Writer& w) { (void)w.Textln("B 1 Ő"); }, {}},
      {"emoji appends nothing", [](Writer& w) { (void)w.Text("ok \xF0\x9F\x98\x80"); }, {}},
      {"broken UTF-8 appends nothing", [](Writer& w) { (void)w.Text("a\xC3"); }, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text operations discard their result here, so for bad text this only proves that no byte
    // was added, not even the ASCII characters before the bad one or the line feed of Textln.
    // TextErrors checks the returned status.
    EXPECT_EQ(Of(c.op), c.want);
  }
}

TEST(EscposWriterTest, TextErrors) {
  // One writer is used for the whole sequence on purpose: the failed calls in the middle must
  // leave the bytes of the earlier good call as they were.
  Writer w = Writer::NewWriter(1, 2, 1, 0, 0);
  EXPECT_TRUE(w.Text("Pintu 1").ok());
  EXPECT_FALSE(w.Text("Ő").ok());
  EXPECT_FALSE(w.Textln("€").ok());  // no code page 437 byte, and no line feed either
  EXPECT_FALSE(w.Textf("%s", std::string("\xF0\x9F\x98\x80")).ok());
  EXPECT_EQ(w.Done(), Bytes({'P', 'i', 'n', 't', 'u', ' ', '1'}));
  EXPECT_TRUE(w.Text("").ok());
}

TEST(EscposWriterTest, QrFunctionGroup) {
  // The length pair in each command counts the bytes after it. For the store command that is 3
  // fixed bytes plus the content, so 4 content bytes give 0x07.
  Bytes want = {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00,   // model 2
                0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x08,         // module size 8
                0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33,         // level H
                0x1D, 0x28, 0x6B, 0x07, 0x00, 0x31, 0x50, 0x30,         // store 4 bytes
                'T',  0xC3, 0xA9, '1',                                  // raw, not converted
                0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30};        // print
  // The literal is split before the 1 because a hex escape takes every hex digit that follows, and
  // \xA91 would be a single value too large for a char. An ASSERT inside the lambda leaves only
  // the lambda; the comparison still runs.
  EXPECT_EQ(Of([](Writer& w) { ASSERT_TRUE(w.Qr("T\xC3\xA9" "1", 8).ok()); }), want);

  // The length pair is little-endian and covers content above 255 bytes.
  std::string big(300, 'x');
  Bytes b = Of([&](Writer& w) { ASSERT_TRUE(w.Qr(big, 8).ok()); });
  ASSERT_GT(b.size(), 30u);
  // The commands before the store command take 9 + 8 + 8 = 25 bytes and its own prefix 3 more, so
  // its length pair sits at offsets 28 and 29.
  EXPECT_EQ(b[28], 0x2F);  // 303 = 0x012F
  EXPECT_EQ(b[29], 0x01);

  // Content the store command cannot carry is refused whole.
  std::string huge(70000, 'x');
  // 70000 + 3 does not fit the two length bytes, which end at 65535. The check must come before
  // any output, since the model, size and level commands must be missing too.
  Writer w = Writer::NewWriter(1, 2, 1, 0, 0);
  EXPECT_FALSE(w.Qr(huge, 8).ok());
  EXPECT_TRUE(w.Done().empty());
}

TEST(EscposWriterTest, EntryTicketJobFrame) {
  printer::SetVID(0x0416);
  printer::SetPID(0x5011);
  Writer w = printer::StartJob();
  printer::LayoutIn(w, "TKT-42", "Pintu Masuk 1", "2026-12-15 08:00:00", "B1234XYZ", "Mall Simulasi", "TKT-42");
  const Bytes& job = w.Done();
  // In order: upside down off, left margin 42 units, area width 496 units, character code 0,
  // centred, bold on.
  Bytes head = {0x1B, 0x7B, 0x00, 0x1D, 0x4C, 0x2A, 0x00, 0x1D, 0x57, 0xF0, 0x01,
                0x1B, 0x74, 0x00, 0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01};
  ASSERT_GE(job.size(), head.size());
  EXPECT_EQ(Bytes(job.begin(), job.begin() + head.size()), head);
  // The length byte is 9: six characters of TKT-42 plus 3. The same text is passed as the first
  // and the last layout argument, so this search does not tell which of them feeds the code.
  Bytes store = {0x1D, 0x28, 0x6B, 9, 0x00, 0x31, 0x50, 0x30, 'T', 'K', 'T', '-', '4', '2'};
  EXPECT_NE(std::search(job.begin(), job.end(), store.begin(), store.end()), job.end());
  Bytes tail = {0x1B, 0x64, 0x05, 0x1B, 0x6D};
  EXPECT_EQ(Bytes(job.end() - 5, job.end()), tail);
}

TEST(EscposWriterTest, ExitReceiptJobFrame) {
  Writer w = printer::StartJob();
  printer::LayoutOut(w, "Cash", "TRX", "G2 out", "a", "b", "c", "Rp 5.000", "MOBIL", "B1", "Rp 0", "-", "-", "",
                     "");
  const Bytes& job = w.Done();
  // A string literal works here because the tail has no zero byte, which would end the text early.
  // The sequence with a zero below is written as a byte list instead.
  std::string end = "\x1B\x61\x01TERIMA KASIH\x0A\x1B\x64\x04\x1B\x6D";
  Bytes tail(end.begin(), end.end());
  ASSERT_GE(job.size(), tail.size());
  EXPECT_EQ(Bytes(job.end() - tail.size(), job.end()), tail);
  Bytes bold_off = {0x1B, 0x45, 0x00};
  // A search that returns end() means the sequence is absent, so bold is not switched off anywhere
  // in the receipt.
  EXPECT_EQ(std::search(job.begin(), job.end(), bold_off.begin(), bold_off.end()), job.end());
}

}  // namespace
}  // namespace zivarar::escpos
