// CSV rows as the payment records write them, and their parser.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace zivarar::control {

// One CSV row ended by a line feed: a field is quoted when it holds a comma, a double
// quote, CR or LF, or begins with a space or tab; quotes inside are doubled.
std::string CsvRow(const std::vector<std::string>& fields);

// A parsed row and the bytes [begin, end) it takes in the text (its line feed included).
struct CsvRecord {
  std::vector<std::string> fields;
  size_t begin = 0;
  size_t end = 0;
};
// Parses CSV text (CRLF read as LF, empty lines skipped). A quote inside an unquoted
// field or an unterminated quoted field is an error.
Result<std::vector<CsvRecord>> ParseCsv(const std::string& text);

}  // namespace zivarar::control
