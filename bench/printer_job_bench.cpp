// Building an entry ticket / exit receipt print job in memory, and the whole job
// through the USB layer to the simulated printer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/global.h"
#include "base/logger.h"
#include "devices/printer.h"
#include "hal/usb.h"
#include "usb_printer.h"
#include "base/platform.h"

namespace {

using namespace zivarar;

// Each pass takes a fresh Writer, so the time covers StartJob, the layout and Done() together and
// no bytes pile up from one pass to the next.
void BM_BuildEntryTicketJob(benchmark::State& state) {
  printer::SetVID(0x0416);
  printer::SetPID(0x5011);
  for (auto _ : state) {
    escpos::Writer w = printer::StartJob();
    printer::LayoutIn(w, "TKT-20261215-000042", "Pintu Masuk 1", "2026-12-15 08:00:00.123", "B1234XYZ",
                      "Mall Simulasi", "TKT-20261215-000042");
    // Handing the pointer to the library keeps the optimizer from treating the finished job as
    // unused.
    benchmark::DoNotOptimize(w.Done().data());
  }
}
BENCHMARK(BM_BuildEntryTicketJob);

void BM_BuildExitReceiptJob(benchmark::State& state) {
  for (auto _ : state) {
    escpos::Writer w = printer::StartJob();
    printer::LayoutOut(w, "Prepaid Card", "6032984012345678", "G2 out", "2026-12-15 08:00:00",
                       "2026-12-15 10:30:15.5", "2 jam 30 menit 15.500 detik", "Rp 7.500", "MOBIL", "B1234XYZ",
                       "Rp 45.000", "6032984012345678", "MANDIRI", "TID1", "MID1");
    benchmark::DoNotOptimize(w.Done().data());
  }
}
BENCHMARK(BM_BuildExitReceiptJob);

// Build, open the device, send the job and wait for the printer's answer.
void BM_WriteInToSimulatedPrinter(benchmark::State& state) {
  // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zvbenchXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string dir = tmpl;
  // The platform is shared by the whole process: only usbSimDir differs in the changed copy, and
  // this one is put back after the loop.
  const Platform saved = CurrentPlatform();
  {
    Platform p = saved;
    p.usbSimDir = dir;
    SetPlatform(p);
  }
  config::GlobalLogPath = dir + "/log_files";
  config::GlobalGateID = "BENCH";
  printer::SetVID(0x0416);
  printer::SetPID(0x5011);
  logger::SetConsoleSinkForTest([](std::string_view) {});
  {
    // The folder and both ids repeat what usbSimDir, SetVID and SetPID were given above; change
    // them together. The inner scope destroys the simulator before its folder is removed.
    sim::UsbPrinter sim(dir, 0x0416, 0x5011);
    for (auto _ : state) {
      Error err = printer::WriteIn("TKT-20261215-000042", "Pintu Masuk 1", "2026-12-15 08:00:00.123",
                                   "B1234XYZ", "Mall Simulasi", "TKT-20261215-000042");
      if (err) state.SkipWithError(err.text().c_str());
    }
  }
  logger::SetConsoleSinkForTest(nullptr);
  SetPlatform(saved);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// The fixed count keeps the library from choosing its own number of passes.
BENCHMARK(BM_WriteInToSimulatedPrinter)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
