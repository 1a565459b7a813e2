// The soak's count of the controller's CSV files: records, not lines.
#include "csv_records.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lane/settlement_data.h"
#include "support/temp_dir.h"

namespace zivarar::sim {
namespace {

using testing::TempDir;

TEST(CsvRecords, CountsRecordsWithoutHeadersOrLineBreaksInFields) {
  TempDir dir;
  // The first record has a line break inside its ninth field, so counting lines would give one
  // record too many.
  const std::string settlement = std::string(control::kSettlementHeader) +
                                 control::CsvRow({"TRX-1", "TKT-1", "2026-12-15", "BRI", "6013", "5000", "0", "5000",
                                                  "00aa\nbb", "f.csv"}) +
                                 control::CsvRow({"TRX-2", "TKT-2", "2026-12-15", "BRI", "6014", "5000", "0", "5000",
                                                  "00cc", "f.csv"});
  std::filesystem::create_directories(dir.File("log_deduct"));
  dir.Write("log_deduct/a.csv", settlement);
  dir.Write("log_deduct/b.csv", control::kSettlementHeader);
  // The payment journal beside them names cards too, and is no settlement.
  dir.Write("log_deduct/payment_journal.jsonl", "{\"op\":\"intent\",\"card\":\"6015\"}\n");
  dir.Write("failed.csv", control::kFailedTransactionHeader);
  dir.Write("empty.csv", "");

  const auto settled = CsvRecords(dir.File("log_deduct"));
  // Both records come from a.csv; b.csv adds none and the .jsonl file is passed over.
  ASSERT_EQ(settled.size(), 2u) << "two records in two CSV files, one of them only a header";
  EXPECT_EQ(settled[0].size(), 10u);
  // The field comes back whole, with its line break, and the record still has all ten fields: the
  // break neither ended the record nor was dropped.
  EXPECT_EQ(settled[0][8], "00aa\nbb");
  EXPECT_TRUE(CsvRecords(dir.File("failed.csv")).empty()) << "a header alone is no record";
  // An empty file and a missing one both give an empty list, so a caller cannot tell them apart
  // from a file with only a header.
  EXPECT_TRUE(CsvRecords(dir.File("empty.csv")).empty());
  EXPECT_TRUE(CsvRecords(dir.File("missing.csv")).empty());
}

}  // namespace
}  // namespace zivarar::sim
