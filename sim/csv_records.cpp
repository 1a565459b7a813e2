/*
 * Gathers the records of one CSV file, or of a directory's CSV files, into a flat list without
 * header rows, which AnyFieldHas can then search for a text.
 */
#include "csv_records.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lane/settlement_data.h"

namespace zivarar::sim {

std::vector<std::vector<std::string>> CsvRecords(const std::filesystem::path& p, int* unreadable) {
  std::vector<std::vector<std::string>> out;
  // Reset first, so the count covers this call alone.
  if (unreadable != nullptr) *unreadable = 0;
  // With the error code a path that does not exist gives an empty list instead of an exception.
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(p, ec)) {
    // The settlement files only: the payment journal beside them names the same cards.
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
      if (e.path().extension() == ".csv") files.push_back(e.path());
    }
  } else if (std::filesystem::exists(p, ec)) {
    files.push_back(p);
  }
  // The known headers go through the same parser as the files, so they are compared field by field
  // and not as raw text.
  std::vector<std::vector<std::string>> headers;
  for (const char* h : {control::kSettlementHeader, control::kFailedTransactionHeader}) {
    if (auto parsed = control::ParseCsv(h); parsed.ok() && !parsed->empty()) headers.push_back(parsed->front().fields);
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto records = control::ParseCsv(text.str());
    if (!records.ok()) {
      std::printf("[soak] unreadable CSV file %s: %s\n", f.c_str(), records.error().text().c_str());
      if (unreadable != nullptr) ++*unreadable;
      continue;
    }
    for (size_t i = 0; i < records->size(); ++i) {
      const auto& fields = (*records)[i].fields;
      // Only the first record can be a header: a file that starts with data loses nothing, and a
      // header row repeated further down is kept.
      const bool header = i == 0 && std::find(headers.begin(), headers.end(), fields) != headers.end();
      if (!header) out.push_back(fields);
    }
  }
  return out;
}

// Matches substrings, case-sensitively; an empty text matches the first field there is.
bool AnyFieldHas(const std::vector<std::vector<std::string>>& records, const std::string& text) {
  for (const auto& r : records) {
    for (const auto& f : r) {
      if (f.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace zivarar::sim
