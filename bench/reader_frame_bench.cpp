// The card reader's wire format: building a command frame (date and time field, amount,
// LRC) and reading an answer frame with its settlement record.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "base/logger.h"
#include "devices/reader_protocol.h"
#include "devices/card_reader.h"
#include "sti_reader.h"

namespace {

using namespace zivarar;
using namespace zivarar::paymentreader;

void BM_BuildDeductFrame(benchmark::State& state) {
  Bytes cmd = *FromHex(kCmdDeduct);
  TimePoint now = Clock::now();
  for (auto _ : state) {
    Bytes data = EncodeDateTime(now);
    data.insert(data.end(), {0x00, 0x00, 0x1b, 0x58, 0x00, 0x01});
    Bytes frame = BuildFrame(cmd, data);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_BuildDeductFrame);

Bytes DeductAnswer() {
  Bytes rec = *FromHex(
      "000000" "02" "0011223344556677" "a1b2c3d4" "14122025130509" "6032981234567890" "00001b58" "00003a98"
      "0000002a" "0000002a00001b58");
  Bytes frame(4 + rec.size());
  frame[0] = kSTX;
  frame[2] = static_cast<uint8_t>(rec.size() + 1);
  std::copy(rec.begin(), rec.end(), frame.begin() + 4);
  frame.push_back(CalcLRC(frame.data() + 1, frame.size() - 1));
  return frame;
}

void BM_ParseDeductAnswer(benchmark::State& state) {
  Bytes frame = DeductAnswer();
  for (auto _ : state) {
    auto answer = ParseAnswer(frame);
    auto rec = ParseRecord(answer->data);
    benchmark::DoNotOptimize(rec->DeductAmount);
  }
}
BENCHMARK(BM_ParseDeductAnswer);

// The frame's hex text as the reader's log line shows it.
void BM_FrameHex(benchmark::State& state) {
  Bytes frame = DeductAnswer();
  for (auto _ : state) {
    std::string hex = ToHex(frame);
    benchmark::DoNotOptimize(hex.data());
  }
}
BENCHMARK(BM_FrameHex);

// One check-balance exchange with the reader emulator on a pseudo-terminal, with the
// lane's timing, on a clean line: the 10 ms pause before each command and the 20 ms of
// quiet after a whole answer bound it from below (500 ms of drain and 500 ms of silence
// each, before answers ended at the whole frame).
void BM_CheckBalanceRoundTrip(benchmark::State& state) {
  logger::SetConsoleSinkForTest([](std::string_view) {});
  sim::StiReaderSim emu;
  emu.PutCard({2, "6032981234567890", 20000});
  auto reader = Reader::NewReader(emu.path(), nullptr, nullptr);
  if (!reader.ok() || (*reader)->Initialize(emu.config().keyHex)) {
    state.SkipWithError("reader did not start");
    return;
  }
  for (auto _ : state) {
    auto card = (*reader)->CheckBalance();
    if (!card.ok()) state.SkipWithError(card.error().text().c_str());
  }
  reader->reset();
  logger::SetConsoleSinkForTest(nullptr);
}
BENCHMARK(BM_CheckBalanceRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
