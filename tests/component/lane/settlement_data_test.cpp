// The card payments' CSV records: quoting, headers, synced appends, the safe removal of
// a delivered row, and the day's settlement file.
#include "lane/settlement_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zivarar::control {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A complete record in the order of the file's columns, with date and QR left empty. Tests vary
// the transaction id, which tells the rows apart, and the settlement text.
GateOutData Row(const std::string& trx, const std::string& settlement = "a1b2c3") {
  return GateOutData{"G01", trx, settlement, "BRI BRIZZI Card", "6013500100001111", "B 1234 XY", "", "",
                     "5000", "0", "5000"};
}

// Quotes appear around a field with a comma, a quote, a line break or a carriage return, and
// around one that starts with a blank or tab. A trailing blank and an empty field need none. A
// quote inside a field is doubled.
TEST(CsvRow, QuotesOnlyWhereNeeded) {
  const struct {
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {{"a", "", "b"}, "a,,b\n"},
      {{"x,y"}, "\"x,y\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\"\n"},
      {{" lead", "\ttab", "trail "}, "\" lead\",\"\ttab\",trail \n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(CsvRow(tc.fields), tc.want);
}

TEST(ParseCsv, ReadsWhatCsvRowWritesAndRefusesBrokenQuotes) {
  const std::vector<std::vector<std::string>> rows = {
      {"h1", "h2"}, {"x,y", "say \"hi\""}, {"two\nlines", ""}, {" lead", "plain"}};
  std::string text;
  for (const auto& r : rows) text += CsvRow(r);
  auto parsed = ParseCsv(text + "\n");  // an empty line is no record
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ((*parsed)[i].fields, rows[i]);
  // begin and end are byte offsets into the text, and end lies behind the line break, so the
  // cut-out piece equals the whole written row. Removing a row without touching its neighbours
  // depends on this.
  EXPECT_EQ(text.substr((*parsed)[2].begin, (*parsed)[2].end - (*parsed)[2].begin), CsvRow(rows[2]));

  // Windows line ends are accepted, and the carriage return does not become part of the last
  // field.
  auto crlf = ParseCsv("a,b\r\nc,\"d\"\r\n");
  ASSERT_TRUE(crlf.ok());
  EXPECT_EQ((*crlf)[1].fields, (std::vector<std::string>{"c", "d"}));

  // The three broken forms are a quote inside an unquoted field, a quote that is never closed, and
  // text after a closing quote.
  for (const char* bad : {"a,b\"c\n", "a,\"open\n", "a,\"x\"y\n"}) {
    EXPECT_FALSE(ParseCsv(bad).ok()) << bad;
  }
}

TEST(LogCSVService, FirstRowCreatesTheFileWithItsHeader) {
  TempDir dir;
  LogCapture logs;
  LogCSVService svc(dir.File("log_failed_transaction.csv"));
  // An Error is true when something failed, so ASSERT_FALSE here means that the write succeeded.
  // The comma in the settlement text forces quotes in the file.
  ASSERT_FALSE(svc.WriteData(Row("TRX-1", "dead,beef")));
  ASSERT_FALSE(svc.WriteData(Row("TRX-2")));
  EXPECT_EQ(dir.Read("log_failed_transaction.csv"),
            "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n"
            "G01,TRX-1,\"dead,beef\",BRI BRIZZI Card,6013500100001111,B 1234 XY,,,5000,0,5000\n"
            "G01,TRX-2,a1b2c3,BRI BRIZZI Card,6013500100001111,B 1234 XY,,,5000,0,5000\n");
  EXPECT_TRUE(logs.Has("LogCSVService save data success: G01,TRX-2,a1b2c3,"));

  // The log service does not create a missing folder, so opening the file fails, and the error is
  // both returned and logged.
  LogCSVService broken(dir.File("no-such-folder/x.csv"));
  Error err = broken.WriteData(Row("TRX-3"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("open "), std::string::npos) << err.text();
  EXPECT_TRUE(logs.Has("LogCSVService save data error: open "));
}

TEST(LogCSVService, RemovalTakesOutThatRowAndKeepsEveryOtherByte) {
  TempDir dir;
  const std::string path = dir.File("log_failed_transaction.csv");
  // A row the companion program wrote in its own style stays byte for byte.
  const std::string foreign = "G01,TRX-0,\"quoted\",\"multi\nline\",1,B 1 A,2026-12-15,,1,0,1\n";
  dir.Write("log_failed_transaction.csv", std::string(kFailedTransactionHeader) + foreign);
  ::chmod(path.c_str(), 0640);
  LogCSVService svc(path);
  ASSERT_FALSE(svc.SaveData(Row("TRX-1")));
  ASSERT_FALSE(svc.SaveData(Row("TRX-2")));

  // The delivered row goes, even when another row was appended after it.
  ASSERT_FALSE(svc.RemoveData(Row("TRX-1")));
  EXPECT_EQ(dir.Read("log_failed_transaction.csv"),
            std::string(kFailedTransactionHeader) + foreign + CsvRow(Row("TRX-2").Fields()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file must keep its 0640 permissions, even where its content is replaced through a
  // temporary file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing but the file is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

  // A row that is not there, and a file with the header alone: nothing changes.
  const std::string before = dir.Read("log_failed_transaction.csv");
  // A missing row is an error of its own, so the caller can tell it from a removal that worked.
  EXPECT_EQ(svc.RemoveData(Row("TRX-9")).text(), kErrNoRecords);
  EXPECT_EQ(dir.Read("log_failed_transaction.csv"), before);
  dir.Write("log_failed_transaction.csv", kFailedTransactionHeader);
  EXPECT_EQ(svc.RemoveData(Row("TRX-2")).text(), kErrNoRecords);
  EXPECT_EQ(dir.Read("log_failed_transaction.csv"), kFailedTransactionHeader);

  // A file that does not parse is left alone.
  const std::string broken = std::string(kFailedTransactionHeader) + "G01,\"open\n";
  dir.Write("log_failed_transaction.csv", broken);
  // Row limits cannot be trusted in a broken file, so removal gives up before it writes.
  EXPECT_TRUE(svc.RemoveData(Row("TRX-2")));
  EXPECT_EQ(dir.Read("log_failed_transaction.csv"), broken);
}

// Sets TZ for the test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after that.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // The environment belongs to the whole process, so later tests would see the changed zone
  // without this. An empty old value is treated like an unset one.
  ~ScopedTz() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(Settlement, FileOfTheLocalDayGrowsByOneRowPerDeduction) {
  // 2025-12-13 20:00 UTC is already 14 December at a site seven hours ahead.
  const TimePoint at = Clock::from_time_t(1765656000);
  {
    // In a POSIX zone the sign is reversed: -7 means seven hours ahead of UTC, so 20:00 becomes
    // 03:00 on the next day.
    ScopedTz tz("WIB-7");
    EXPECT_EQ(SettlementFileName(at, "G01"), "2025-12-14:G01.csv");
  }
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(SettlementFileName(at, "G01"), "2025-12-13:G01.csv");
  }

  TempDir dir;
  LogCapture logs;
  // The folder does not exist yet, and the first save has to create it.
  const std::string folder = dir.File("log_deduct/");
  SettlementData a{"TRX-1", "6013500100001111", "2025-12-14 10:30:15.5", "BRI BRIZZI Card", "6013500100001111",
                   "5000", "1000", "6000", "00ab,cd", "2025-12-14:G01.csv"};
  SettlementData b = a;
  b.TrxId = "TRX-2";
  b.Settlement = "00ef";
  ASSERT_FALSE(SaveSettlementData(a, folder, "2025-12-14:G01.csv"));
  // The second save appends to the same file and must not repeat the header.
  ASSERT_FALSE(SaveSettlementData(b, folder, "2025-12-14:G01.csv"));
  EXPECT_EQ(dir.Read("log_deduct/2025-12-14:G01.csv"),
            "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier\n"
            "TRX-1,6013500100001111,2025-12-14 10:30:15.5,BRI BRIZZI Card,6013500100001111,5000,1000,6000,"
            "\"00ab,cd\",2025-12-14:G01.csv\n"
            "TRX-2,6013500100001111,2025-12-14 10:30:15.5,BRI BRIZZI Card,6013500100001111,5000,1000,6000,"
            "00ef,2025-12-14:G01.csv\n");
  EXPECT_TRUE(logs.Has("save csv file:TRX-2,6013500100001111,"));
}

// Both missing folder levels are created on the first call. The second call replaces the content
// instead of appending to it, and logs no new folder because it is already there.
TEST(SaveFileCsv, CreatesTheFolderAndReplacesTheFile) {
  TempDir dir;
  LogCapture logs;
  const std::string out = dir.File("out/deep/report.csv");
  ASSERT_FALSE(SaveFileCsv("a,b\n", out));
  EXPECT_TRUE(logs.Has("Directory created: " + dir.File("out/deep")));
  ASSERT_FALSE(SaveFileCsv("c\n", out));
  EXPECT_EQ(dir.Read("out/deep/report.csv"), "c\n");
  EXPECT_EQ(logs.Count("Directory created: "), 1u);
  EXPECT_TRUE(logs.Has("Output saved to " + out));
}

}  // namespace
}  // namespace zivarar::control
