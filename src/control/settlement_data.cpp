/*
 * Turns payment records into CSV rows and keeps them in files: failed transactions in one file
 * from which rows can be removed again, settlements in a file the caller names. Fields fixes the
 * column order, CsvRow does the quoting, and ParseCsv reads rows back with their byte offsets, so
 * that RemoveData can cut one out and leave the bytes of the others as they were. SaveData and
 * RemoveData share mutex_; the settlement functions take no lock.
 */
#include "control/settlement_data.h"

#include <unistd.h>

#include <filesystem>

#include "common/file_io.h"
#include "common/files.h"
#include "control/lane_metrics.h"
#include "control/log.h"

namespace zivarar::control {

namespace {

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
  return s;
}

// An empty field stays bare, so it shows as two commas in a row; a leading blank or tab is quoted
// like a field that holds a comma, quote or line break.
bool NeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f[0] == ' ' || f[0] == '\t') return true;
  return f.find_first_of(",\"\r\n") != std::string::npos;
}

}  // namespace

// The order must stay in step with kFailedTransactionHeader, and RemoveData compares rows field by
// field in this same order.
std::vector<std::string> GateOutData::Fields() const {
  return {GateId, TrxId, Settlement, PaymentcardType, PaymentcardNumber, PlateNumber, Date, Qr, ParkingRate,
          AmountFine, AmountTotal};
}

std::vector<std::string> SettlementData::Fields() const {
  return {TrxId, TicketId, Date, PaymentCardName, PaymentCardNumber, AmountRate, AmountFine, AmountTotal,
          Settlement, CodeIdentifier};
}

std::string CsvRow(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char ch : f) {
      // A quote inside the field is doubled: a"b goes out as "a""b".
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

// Each record keeps the byte range it came from, with end just past its line feed. The text
// "a,b\nc\n" gives the ranges 0 to 4 and 4 to 6, so cutting a range removes the row together with
// its line break.
Result<std::vector<CsvRecord>> ParseCsv(const std::string& text) {
  std::vector<CsvRecord> records;
  const size_t n = text.size();
  size_t i = 0;
  size_t line = 1;
  auto fail = [&line](const std::string& what) {
    return Error("record on line " + std::to_string(line) + ": " + what);
  };
  while (i < n) {
    // Empty lines hold no record.
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
      i += text[i] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    CsvRecord rec;
    rec.begin = i;
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) return fail("extraneous or missing \" in quoted-field");
          if (text[i] == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
        // After a closing quote the carriage return of a CRLF is stepped over, so the line feed
        // can end the record.
        if (i < n && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        if (i < n && text[i] != ',' && text[i] != '\n') return fail("extraneous or missing \" in quoted-field");
      } else {
        while (i < n && text[i] != ',' && text[i] != '\n') {
          if (text[i] == '"') return fail("bare \" in non-quoted-field");
          field += text[i++];
        }
        if (!field.empty() && field.back() == '\r' && (i >= n || text[i] == '\n')) field.pop_back();
      }
      rec.fields.push_back(std::move(field));
      // A comma promises another field even at the end of the text: "a," gives two fields, the
      // second empty.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < n) {  // the line feed ends the record
        ++i;
        ++line;
      }
      break;
    }
    rec.end = i;
    records.push_back(std::move(rec));
  }
  return records;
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

// The read and the replacement happen under one hold of the lock; otherwise a row that SaveData
// appends in between would be lost.
Error LogCSVService::RemoveData(const GateOutData& data) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto text = ReadWholeFile(filePath_);
  if (!text.ok()) return text.error();
  auto records = ParseCsv(*text);
  if (!records.ok()) return records.error();
  if (records->size() < 2) return Error(kErrNoRecords);
  const std::vector<std::string> wanted = data.Fields();
  // The header is never a match; the newest equal row is the one to go.
  for (size_t k = records->size(); k-- > 1;) {
    const CsvRecord& r = (*records)[k];
    if (r.fields != wanted) continue;
    std::string rest = text->substr(0, r.begin) + text->substr(r.end);
    return ReplaceFile(filePath_, rest, 0644);
  }
  return Error(kErrNoRecords);
}

std::string SettlementFileName(TimePoint now, const std::string& gateId) {
  return FormatLocal(now, "%Y-%m-%d") + ":" + gateId + ".csv";
}

// filePath and filename are joined as they stand, so filePath has to end with a slash.
Error SaveSettlementData(const SettlementData& data, const std::string& filePath, const std::string& filename) {
  (void)MakeDirs(filePath);  // an error shows at the open below
  const std::vector<std::string> fields = data.Fields();
  Log().Info("save csv file:", Joined(fields));
  return CountedSettlementRow(AppendSynced(filePath + filename, kSettlementHeader, CsvRow(fields)));
}

Error SaveFileCsv(const std::string& bytes, const std::string& output) {
  const std::string dir = std::filesystem::path(output).parent_path().string();
  if (!dir.empty() && ::access(dir.c_str(), F_OK) != 0) {
    if (Error err = MakeDirs(dir)) {
      Log().Error("Error creating directory: ", err.text());
      return err;
    }
    Log().Info("Directory created: ", dir);
  }
  if (Error err = ReplaceFile(output, bytes, 0644)) {
    // The prefix of the error text only selects the wording of the log line; the caller gets the
    // same error either way.
    const bool atOpen = err.text().rfind("create ", 0) == 0;
    Log().Error(atOpen ? "Error creating file: " : "Error writing to file: ", err.text());
    return err;
  }
  Log().Info("Output saved to ", output);
  return Error();
}

}  // namespace zivarar::control
