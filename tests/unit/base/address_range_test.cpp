// The command server's allow list: addresses and CIDR ranges, IPv4 and IPv6.
#include "base/address_range.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace zivarar {
namespace {

sockaddr_storage Addr(const char* text) {
  sockaddr_storage ss{};
  if (std::string(text).find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a->sin_addr);
  }
  return ss;
}

TEST(AddressAllowList, RangesAdmitTheirAddressesOnly) {
  // The separators are mixed on purpose: comma, space and tab each end an entry, and text() gives
  // the list back joined with ", ".
  auto list = AddressAllowList::Parse("10.1.2.0/24, 192.168.7.9 fd00::/8,\t127.0.0.0/8");
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(list->text(), "10.1.2.0/24, 192.168.7.9, fd00::/8, 127.0.0.0/8");
  const struct {
    const char* addr;
    bool allowed;
  } cases[] = {
      {"10.1.2.77", true},         {"10.1.3.1", false},  {"192.168.7.9", true}, {"192.168.7.10", false},
      {"fd12::1", true},           {"fe80::1", false},   {"127.0.0.1", true},   {"::ffff:10.1.2.5", true},
      {"::ffff:10.9.9.9", false},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss = Addr(c.addr);
    EXPECT_EQ(list->Allows(reinterpret_cast<sockaddr*>(&ss)), c.allowed) << c.addr;
  }
  // An odd prefix length cuts inside a byte.
  auto odd = AddressAllowList::Parse("10.1.2.128/25");
  // A /25 fixes only the top bit of the last byte: 200 (11001000) shares it with 128, while 127
  // (01111111) does not.
  ASSERT_TRUE(odd.ok());
  sockaddr_storage in = Addr("10.1.2.200"), out = Addr("10.1.2.127");
  EXPECT_TRUE(odd->Allows(reinterpret_cast<sockaddr*>(&in)));
  EXPECT_FALSE(odd->Allows(reinterpret_cast<sockaddr*>(&out)));
}

TEST(AddressAllowList, NamesTheEntryThatIsNoRange) {
  // The valid entry in front shows that one bad entry fails the whole list, and that the error
  // quotes just that entry.
  for (const char* bad : {"10.1.2", "10.1.2.0/33", "fd00::/129", "10.1.2.0/", "10.1.2.0/x", "host.example"}) {
    auto list = AddressAllowList::Parse(std::string("127.0.0.1, ") + bad);
    ASSERT_FALSE(list.ok()) << bad;
    EXPECT_EQ(list.error().text(), std::string("\"") + bad + "\" is not an address or CIDR range");
  }
  // Separators alone are no error: they give a list without entries.
  auto empty = AddressAllowList::Parse(" , ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zivarar
