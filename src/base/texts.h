// Money and duration texts of the screens and receipts, and the bridge report clock.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace zivarar::control {

// "Rp " and the amount with "." between groups of three digits.
std::string formatRupiah(int64_t amount);
std::string insertCommas(const std::string& digits);
// YYYY-MM-DD HH:MM:SS with an optional fraction, read as UTC.
Result<TimePoint> parseTime(const std::string& text);
// "%d hari %d jam %d menit %d.%03d detik" and its shorter forms; empty when a date
// does not parse.
std::string getDuration(const std::string& in_date, const std::string& out_date);
// Current local time YYYY-MM-DD HH:MM:SS.
std::string getTimeStr();

}  // namespace zivarar::control
