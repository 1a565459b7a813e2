// The QR scanner's keyboard reports into codes. The input is a stream of records: one
// byte of time since the previous report (in 4 ms steps, so quiet gaps happen), then
// one 8-byte report.
#include <cctype>

#include "fuzz_support.h"
#include "devices/qr_keys.h"

using namespace zivarar::qr;
namespace fz = zivarar::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  return 0;
}

namespace {

void CheckCode(const std::string& code) {
  if (code.empty()) return;
  fz::Check(code.size() >= 3, "a code shorter than 3 characters");
  for (char c : code) fz::Check(std::isalnum(static_cast<unsigned char>(c)) != 0, "a code holds a non-key character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kRecord = 1 + 8;
  int64_t now = 0;
  CodeCollector collector(now);
  for (size_t at = 0; at + kRecord <= size; at += kRecord) {
    now += int64_t{data[at]} * 4;
    std::string dropped;
    CheckCode(collector.TakeIfQuiet(now, &dropped));
    fz::Check(dropped.size() < 3, "a whole code was dropped");
    KeyReport k = ReadReport(data + at + 1, 8);
    if (k.kind == KeyReport::Kind::kChar) collector.Add(k.c, now);
  }
  // A trailing short report is read too; then the scanner falls quiet.
  if (size % kRecord > 1) (void)ReadReport(data + size - size % kRecord + 1, size % kRecord - 1);
  CheckCode(collector.TakeIfQuiet(now + kQuietGapMs + 1));
  return 0;
}
