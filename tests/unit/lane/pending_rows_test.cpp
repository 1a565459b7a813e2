// The scrape's count of the failed-transaction file's rows still to be sent.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "lane/settlement_data.h"
#include "net/lane_metrics.h"
#include "support/temp_dir.h"

namespace zivarar {
namespace {

// A missing file counts as zero rows, while text that cannot be parsed gives no count at all, so
// an unreadable backlog is not reported as an empty one. Rows are CSV records, not lines: the
// two-row case has three line breaks after its header, one of them inside quotes.
TEST(LaneMetrics, PendingRowsOfTheFailedTransactionFile) {
  zivarar::testing::TempDir dir;
  const std::string path = dir.path() + "/log_failed_transaction.csv";
  EXPECT_EQ(control::CountPendingRows(path), std::optional<size_t>(0)) << "missing file";
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> rows;
  } cases[] = {
      {"empty", "", 0},
      {"header only", control::kFailedTransactionHeader, 0},
      {"two rows, one with a line break in a field",
       std::string(control::kFailedTransactionHeader) + "G01,T1,S,C,1,\"B 1\nXY\",d,,1,0,1\nG01,T2,S,C,2,P,d,,1,0,1\n",
       2},
      {"malformed", std::string(control::kFailedTransactionHeader) + "G01,\"T1\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is counted. Truncating removes the previous case's rows.
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(control::CountPendingRows(path), c.rows) << c.name;
  }
}

}  // namespace
}  // namespace zivarar
