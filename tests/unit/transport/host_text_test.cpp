/*
 * Compares the text form and the loopback answer for hosts given as names, IPv4 octets or IPv6
 * octets. A table pairs each host with both expected results, and one loop runs it through
 * `host_text` and `is_loopback`. IPv6 hosts are built from 16-bit groups by a small helper.
 */
#include <gtest/gtest.h>

#include "client/options/connection_options.hpp"

namespace quillpost::client {
namespace {

// Splits each group high octet first, so 0x2001 becomes 0x20, 0x01. The callers pass eight groups,
// which gives 16 octets.
Ipv6Address ipv6(std::initializer_list<std::uint16_t> groups) {
  Ipv6Address address;
  std::size_t i = 0;
  for (std::uint16_t group : groups) {
    address.octets[i++] = static_cast<std::uint8_t>(group >> 8);
    address.octets[i++] = static_cast<std::uint8_t>(group);
  }
  return address;
}

TEST(HostText, WritesEachKindOfHostInItsStandardForm) {
  struct Case {
    const char* name;
    Host host;
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"name", std::string("db.example"), "db.example", false},
      {"localhost", std::string("localhost"), "localhost", true},
      {"localhost with a dot", std::string("localhost."), "localhost.", false},
      {"IPv4", Ipv4Address{{192, 0, 2, 10}}, "192.0.2.10", false},
      {"IPv4 loopback", Ipv4Address{{127, 0, 0, 1}}, "127.0.0.1", true},
      {"IPv4 loopback network", Ipv4Address{{127, 255, 0, 9}}, "127.255.0.9", true},
      {"IPv6 loopback", ipv6({0, 0, 0, 0, 0, 0, 0, 1}), "::1", true},
      {"IPv6 unspecified", ipv6({0, 0, 0, 0, 0, 0, 0, 0}), "::", false},
      {"IPv6 documentation", ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1", false},
      {"single zero group kept", ipv6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1",
       false},
      {"first of equal zero runs", ipv6({0x2001, 0, 0, 1, 0, 0, 1, 1}), "2001::1:0:0:1:1", false},
      {"longest zero run", ipv6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3", false},
      {"trailing zeros", ipv6({0xfe80, 0xabcd, 0, 0, 0, 0, 0, 0}), "fe80:abcd::", false},
      {"IPv4-mapped", ipv6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), "::ffff:127.0.0.1", false},
      {"low groups only", ipv6({0, 0, 0, 0, 0, 0, 2, 3}), "::2:3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_text(c.host), c.text);
    EXPECT_EQ(is_loopback(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace quillpost::client
