/*
 * Parses an allow list into binary network prefixes and matches socket addresses against them.
 * Parse() turns each entry into a family, the address bytes in network order and a prefix length.
 * Allows() takes the peer's bytes in the same order, so InRange() compares the two without
 * conversion. What matches no range is refused, so an empty list allows nothing.
 */
#include "base/address_range.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace zivarar {

namespace {

bool InRange(const uint8_t* addr, const uint8_t* net, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(addr, net, static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // Also keeps /32 and /128 from reading addr[whole], which would lie past the end of the address.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr[whole] & mask) == (net[whole] & mask);
}

}  // namespace

Result<AddressAllowList> AddressAllowList::Parse(const std::string& text) {
  AddressAllowList list;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(", \t", i);
    if (start == std::string::npos) break;
    const size_t end = text.find_first_of(", \t", start);
    const std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    i = end == std::string::npos ? text.size() : end;
    const Error bad("\"" + entry + "\" is not an address or CIDR range");
    const size_t slash = entry.find('/');
    const std::string host = entry.substr(0, slash);
    Range r;
    r.v6 = host.find(':') != std::string::npos;
    if (::inet_pton(r.v6 ? AF_INET6 : AF_INET, host.c_str(), r.net.data()) != 1) return bad;
    const int max = r.v6 ? 128 : 32;
    r.prefix = max;
    if (slash != std::string::npos) {
      const std::string bits = entry.substr(slash + 1);
      auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), r.prefix);
      if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size() || r.prefix < 0 || r.prefix > max) {
        return bad;
      }
    }
    list.ranges_.push_back(r);
    list.text_ += (list.text_.empty() ? "" : ", ") + entry;
  }
  return list;
}

bool AddressAllowList::Allows(const sockaddr* sa) const {
  if (sa == nullptr) return false;
  uint8_t v4[4];
  const uint8_t* v6 = nullptr;
  bool isV4 = false;
  if (sa->sa_family == AF_INET) {
    std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    isV4 = true;
  } else if (sa->sa_family == AF_INET6) {
    const auto* a = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a)) {
      std::memcpy(v4, a->s6_addr + 12, 4);
      isV4 = true;
    } else {
      v6 = a->s6_addr;
    }
  } else {
    return false;
  }
  for (const Range& r : ranges_) {
    if (r.v6 != !isV4) continue;
    if (InRange(isV4 ? v4 : v6, r.net.data(), r.prefix)) return true;
  }
  return false;
}

}  // namespace zivarar
