// The data records of the controller's CSV files (settlements, failed transactions), for
// the soak's report and the lane tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zivarar::sim {

// The data records of a CSV file, or of every .csv file in a folder: parsed as the
// controller writes them (a quoted field may hold a line break), each file's header left
// out. A file that does not parse is reported on standard output, counted in unreadable
// and contributes nothing.
std::vector<std::vector<std::string>> CsvRecords(const std::filesystem::path& p, int* unreadable = nullptr);

// Whether a field of one of the records holds text (a card number, a transaction id).
bool AnyFieldHas(const std::vector<std::vector<std::string>>& records, const std::string& text);

}  // namespace zivarar::sim
