/*
 * Writes and reads CSV text. CsvRow decides field by field whether quotes are needed, while
 * ParseCsv walks the text once with a single index, building records and counting lines for its
 * messages. It stops at the first malformed field and returns the error alone, without the records
 * read so far.
 */
#include "base/csv.h"

namespace zivarar::control {

namespace {

bool NeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f[0] == ' ' || f[0] == '\t') return true;
  return f.find_first_of(",\"\r\n") != std::string::npos;
}

}  // namespace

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
      // Inside a quoted field a quote is written twice: a"b becomes "a""b".
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

Result<std::vector<CsvRecord>> ParseCsv(const std::string& text) {
  std::vector<CsvRecord> records;
  const size_t n = text.size();
  size_t i = 0;
  size_t line = 1;
  // line is captured by reference, so a failure names the line reached so far, which after line
  // feeds inside a quoted field is not the line the record began on.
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
        if (i < n && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        if (i < n && text[i] != ',' && text[i] != '\n') return fail("extraneous or missing \" in quoted-field");
      } else {
        while (i < n && text[i] != ',' && text[i] != '\n') {
          if (text[i] == '"') return fail("bare \" in non-quoted-field");
          field += text[i++];
        }
        // Takes off the CR of a CRLF, or one that ends the text; a CR elsewhere in the field is
        // kept as data.
        if (!field.empty() && field.back() == '\r' && (i >= n || text[i] == '\n')) field.pop_back();
      }
      rec.fields.push_back(std::move(field));
      if (i < n && text[i] == ',') {
        // A comma opens another field even at the end of the text, so "a," gives two fields, the
        // second empty.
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

}  // namespace zivarar::control
