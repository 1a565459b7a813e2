/*
 * Appends, removes and rewrites rows of the lane's CSV files. Records flatten themselves through
 * Fields(), and that one list serves writing, logging and finding a row to remove. LogCSVService
 * holds its mutex across a removal's whole read and rewrite, so an append cannot fall in between
 * and be lost.
 */
#include "lane/settlement_data.h"

#include <unistd.h>

#include <filesystem>

#include "base/file_io.h"
#include "base/files.h"
#include "base/control_log.h"
#include "base/csv.h"
#include "net/lane_metrics.h"

namespace zivarar::control {

namespace {

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
  return s;
}

}  // namespace

// The order must match kFailedTransactionHeader. RemoveData compares by position too, so after a
// reordering the rows already on disk would no longer match.
std::vector<std::string> GateOutData::Fields() const {
  return {GateId, TrxId, Settlement, PaymentcardType, PaymentcardNumber, PlateNumber, Date, Qr, ParkingRate,
          AmountFine, AmountTotal};
}

// The order must match kSettlementHeader column by column.
std::vector<std::string> SettlementData::Fields() const {
  return {TrxId, TicketId, Date, PaymentCardName, PaymentCardNumber, AmountRate, AmountFine, AmountTotal,
          Settlement, CodeIdentifier};
}

Error LogCSVService::SaveData(const GateOutData& data) {
  std::lock_guard<std::mutex> lk(mutex_);
  return AppendSynced(filePath_, kFailedTransactionHeader, CsvRow(data.Fields()));
}

Error LogCSVService::WriteData(const GateOutData& data) {
  if (Error err = SaveData(data)) {
    Log().Error("LogCSVService save data error: ", err.text());
    return err;
  }
  Log().Info("LogCSVService save data success: ", Joined(data.Fields()));
  return Error();
}

Error LogCSVService::RemoveData(const GateOutData& data) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto text = ReadWholeFile(filePath_);
  if (!text.ok()) return text.error();
  auto records = ParseCsv(*text);
  if (!records.ok()) return records.error();
  // Record 0 is the header, so fewer than two records means there is no data row.
  if (records->size() < 2) return Error(kErrNoRecords);
  const std::vector<std::string> wanted = data.Fields();
  // The header is never a match; the newest equal row is the one to go.
  for (size_t k = records->size(); k-- > 1;) {
    // The loop test compares before it decrements: with four records k takes 3, 2 and 1.
    const CsvRecord& r = (*records)[k];
    if (r.fields != wanted) continue;
    // Cutting the row's byte range out of the text, instead of writing parsed fields again, leaves
    // the other rows' quoting untouched.
    std::string rest = text->substr(0, r.begin) + text->substr(r.end);
    return ReplaceFile(filePath_, rest, 0644);
  }
  return Error(kErrNoRecords);
}

std::string SettlementFileName(TimePoint now, const std::string& gateId) {
  return FormatLocal(now, "%Y-%m-%d") + ":" + gateId + ".csv";
}

Error SaveSettlementData(const SettlementData& data, const std::string& filePath, const std::string& filename) {
  (void)MakeDirs(filePath);  // an error shows at the open below
  const std::vector<std::string> fields = data.Fields();
  Log().Info("save csv file:", Joined(fields));
  // The two parts are joined as they are, so filePath must end with a slash, as kSettlementFolder
  // does.
  return CountedSettlementRow(AppendSynced(filePath + filename, kSettlementHeader, CsvRow(fields)));
}

Error SaveFileCsv(const std::string& bytes, const std::string& output) {
  const std::string dir = std::filesystem::path(output).parent_path().string();
  // A bare file name has no parent path and skips the folder step.
  if (!dir.empty() && ::access(dir.c_str(), F_OK) != 0) {
    if (Error err = MakeDirs(dir)) {
      Log().Error("Error creating directory: ", err.text());
      return err;
    }
    Log().Info("Directory created: ", dir);
  }
  if (Error err = ReplaceFile(output, bytes, 0644)) {
    // The start of the error text is what tells a failed creation from a failed write in the log.
    const bool atOpen = err.text().rfind("create ", 0) == 0;
    Log().Error(atOpen ? "Error creating file: " : "Error writing to file: ", err.text());
    return err;
  }
  Log().Info("Output saved to ", output);
  return Error();
}

}  // namespace zivarar::control
