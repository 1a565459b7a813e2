// The local configuration file: cloud access and the lane's identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zivarar::config {

struct Config {
  std::string BaseUrl;    // base_url
  std::string UserName;   // user_name
  std::string Password;   // password (never logged)
  int64_t Timeout = 0;    // timeout, seconds
  int64_t RenewRate = 0;  // renew_rate, seconds
  int64_t Location = 0;   // location
  std::string Gate;       // gate
  // command_token: the shared token the command server asks of every command but
  // ping; empty (or absent) leaves the commands open. A secret: never logged.
  std::string CommandToken;
  // log_keep_days, log_max_mib: the bounds of the log folders (unset: 90 days and
  // 2048 MiB; below 1: that bound is off). Kept as the file has them, so a rewrite
  // leaves them as they were.
  std::optional<int64_t> LogKeepDays;
  std::optional<int64_t> LogMaxMiB;
  // update_signatures: "off" installs updates without a signature check (a site with an
  // unsigned update server); anything else, or absent, requires one.
  std::string UpdateSignatures;
  // update_keys: public key files (PEM) trusted besides the package's, separated by commas.
  std::string UpdateKeys;
  // command_allow: the addresses and CIDR ranges that may connect to the command server
  // (empty: any).
  std::string CommandAllow;

  // Writes the record to file_name as YAML (the keys in field order; command_token, the
  // log bounds and the update keys only when set). The file is replaced whole: a temporary file in the same folder, synced,
  // renamed over it; an existing file keeps its mode.
  Error UpdateConfig(const std::string& file_name) const;
};

// Reads file_name; the format is its last four characters ("yaml" or "json"). Returns
// none when nothing could be decoded (read and parse errors are logged).
std::optional<Config> NewConfig(const std::string& file_name);

// Why url cannot name a server the lane talks to ("has no http:// or https:// scheme",
// "has no host"); empty when it can.
std::string UrlProblem(const std::string& url);

// What start-up makes of config.yaml: the record, or the reasons it cannot be used.
struct ConfigCheck {
  std::optional<Config> config;       // set when problems is empty
  std::vector<std::string> problems;  // each "config.yaml: <key> ...": start-up stops
  std::vector<std::string> warnings;  // unknown keys: reported, start-up goes on
  std::vector<std::string> badKeys;   // the keys named in problems, in file order
};

// Checks a config.yaml text as start-up needs it: base_url, user_name, password, location
// and gate present and not empty; every known key of its type; base_url with an explicit
// http:// or https:// scheme, trailing "/" taken off. A valid text reads as NewConfig reads
// it (apart from that slash). Returns none when the text is empty or not a YAML mapping.
// Nothing is logged; the caller reports.
std::optional<ConfigCheck> CheckConfigText(const std::string& text);

// Reads file_name and checks it with CheckConfigText. Returns none (after logging, as
// NewConfig does) when the file is missing, empty or not YAML at all; why (when given)
// then says which, with the line and column of a YAML mistake.
std::optional<ConfigCheck> CheckConfigFile(const std::string& file_name, std::string* why = nullptr);

}  // namespace zivarar::config
