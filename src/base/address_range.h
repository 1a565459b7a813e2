// Addresses and CIDR ranges (IPv4 and IPv6) of an allow list, as config.yaml's
// command_allow names them: "10.1.2.0/24, 10.1.3.7, fd00::/8".
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace zivarar {

class AddressAllowList {
 public:
  // Entries separated by commas or blanks; an address alone is a range of one. Error:
  // the first entry that is no address or range ("\"10.1.2\" is not an address or CIDR
  // range"). An empty text is an empty list.
  static Result<AddressAllowList> Parse(const std::string& text);

  bool empty() const { return ranges_.empty(); }
  // Whether the address is in one of the ranges (an IPv4-mapped IPv6 address counts as
  // its IPv4 address).
  bool Allows(const sockaddr* sa) const;
  // The ranges as given, for log lines.
  const std::string& text() const { return text_; }

 private:
  struct Range {
    bool v6 = false;
    std::array<uint8_t, 16> net{};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
  std::string text_;
};

}  // namespace zivarar
