// The card reader's answer frames: frame check and split, status, the deduction record
// with its BCD date and time, the card type text; and the hex text of the reader key.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "fuzz_support.h"
#include "devices/reader_protocol.h"

using namespace zivarar::paymentreader;
namespace fz = zivarar::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  // The lane's zone has no daylight saving: every reader time exists and reads back.
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes frame(data, data + size);

  auto ans = ParseAnswer(frame);
  if (ans.ok()) {
    fz::Check(size >= kMinAnswerFrame, "a frame shorter than the smallest was accepted");
    fz::Check(ans->data.size() == size - 5, "answer data is not the frame less its head and LRC");
    std::string status = StatusOf(ans->data);
    fz::Check(status.size() == (ans->data.size() >= 3 ? 6u : 0u), "status text of the wrong length");
    auto rec = ParseRecord(ans->data);
    if (rec.ok()) {
      fz::Check(RecordComplete(ans->data), "a record was read from incomplete data");
      if (rec->CardType != 9) fz::Check(rec->CardNumber.size() == 16, "card number is not 16 hex digits");
    }
    if (ans->data.size() > 3) (void)CardTypeText(ans->data[3]);
  }
  // The record reader and the date on raw bytes too, whatever the frame check says.
  (void)ParseRecord(frame);
  if (size >= 7) {
    auto t = DecodeDateTime(data);
    if (t.ok()) {
      Bytes again = EncodeDateTime(*t);
      fz::Check(std::equal(again.begin(), again.end(), data), "date and time do not read back the same");
    }
  }

  // A rebuilt frame always passes the check and gives back what went in.
  if (size >= 3) {
    Bytes cmd(data, data + 3);
    Bytes body(data + 3, data + std::min<size_t>(size, 3 + 0xfff0));
    auto again = ParseAnswer(BuildFrame(cmd, body));
    fz::Check(again.ok(), "a built frame does not parse");
    fz::Check(again->response == cmd[0], "a built frame's response byte changed");
  }

  // The reader key arrives as hex text from the gate list.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = FromHex(text);
  if (key.ok()) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    fz::Check(ToHex(*key) == lower, "hex text does not read back the same");
  }
  return 0;
}
