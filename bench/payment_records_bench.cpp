// Costs of the card payment records on the local disk: one settlement row appended and
// synced, a pending gate-out row written and then taken out again (append + safe
// rewrite) with the file already holding some undelivered rows, and what the payment
// journal adds to one card exit (goal: under 10 ms).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "devices/payment_journal.h"
#include "lane/settlement_data.h"
#include "base/logger.h"

namespace {

using namespace zivarar::control;

// A temporary folder next to where the controller's files would be, and log lines sent
// to /dev/null.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/zivarar-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    zivarar::logger::SetConsoleSinkForTest([fd = null_](std::string_view s) {
      ssize_t n = ::write(fd, s.data(), s.size());
      benchmark::DoNotOptimize(n);
    });
  }
  ~Scratch() {
    zivarar::logger::SetConsoleSinkForTest(nullptr);
    ::close(null_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int null_ = -1;
};

void BM_SettlementRowAppendSynced(benchmark::State& state) {
  Scratch s;
  SettlementData row{"TRX-0001", "6013500100001111", "2026-12-15 10:30:15.5", "BRI BRIZZI Card",
                     "6013500100001111", "5000", "1000", "6000", std::string(96, 'a'), "2026-12-15:G01.csv"};
  const std::string folder = s.path() + "/log_deduct/";
  for (auto _ : state) {
    if (SaveSettlementData(row, folder, "2026-12-15:G01.csv")) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_SettlementRowAppendSynced)->Unit(benchmark::kMillisecond);

// The journal's lines of one card exit between the tap and the gate-out's answer, each
// synced: intent, charged, settled, queued, delivered, closed.
void BM_PaymentJournalPerCardExit(benchmark::State& state) {
  Scratch s;
  auto journal = zivarar::payment::PaymentJournal::Open(s.path() + "/log_deduct/payment_journal.jsonl");
  zivarar::paymentreader::Transaction rec;
  rec.Raw = std::string(80, 'c');
  for (auto _ : state) {
    auto id = journal->Intent({0, "6013500100001111", 3, 20000, 5000, zivarar::Clock::now(),
                               {{"trx", "TRX-0001"}, {"ticket", "6013500100001111"}, {"price", "5000"}}});
    if (!id.ok() || journal->Charged(*id, rec) || journal->Settled(*id) || journal->Queued(*id) ||
        journal->Delivered(*id, "TRX-0001") || journal->Closed(*id)) {
      state.SkipWithError("journal write failed");
    }
  }
}
BENCHMARK(BM_PaymentJournalPerCardExit)->Unit(benchmark::kMillisecond);

void BM_PendingGateOutWriteThenRemove(benchmark::State& state) {
  Scratch s;
  LogCSVService svc(s.path() + "/log_failed_transaction.csv");
  GateOutData row{"G01", "TRX-0", std::string(96, 'b'), "BRI BRIZZI Card", "6013500100001111", "B 1234 XY", "", "",
                  "5000", "0", "5000"};
  for (int i = 0; i < state.range(0); ++i) {
    row.TrxId = "TRX-OLD-" + std::to_string(i);
    (void)svc.SaveData(row);
  }
  row.TrxId = "TRX-NEW";
  for (auto _ : state) {
    if (svc.SaveData(row) || svc.RemoveData(row)) state.SkipWithError("write or removal failed");
  }
}
BENCHMARK(BM_PendingGateOutWriteThenRemove)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
