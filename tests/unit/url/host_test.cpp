// The host parser's address forms. Whole URLs with these hosts are in the data files; this
// checks the parsed values themselves.
#include "client/url/host.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client/url/ipv4.hpp"
#include "client/url/ipv6.hpp"

namespace quillpost::client::url {
namespace {

// The last part of a short address fills all the bytes the earlier parts leave. In "10.1.258" two
// bytes are left, and 258 is 0x0102, so the result is 0x0A010102. "1.2.65536" fails because 65536
// needs 17 bits where two bytes remain.
TEST(Ipv4Parser, ReadsEveryForm) {
  struct Case {
    const char* name;
    std::string input;
    // nullopt means the input must be refused. It has to stay distinct from 0, which is a valid
    // address and the result for "0x.0.0.0".
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"dotted", "127.0.0.1", 0x7F000001},
      {"two parts", "127.1", 0x7F000001},
      {"three parts", "10.1.258", 0x0A010102},
      {"one part", "2130706433", 0x7F000001},
      {"hex part", "0x7f.0.0.1", 0x7F000001},
      {"octal part", "0177.0.0.01", 0x7F000001},
      {"bare 0x", "0x.0.0.0", 0},
      {"trailing dot", "1.2.3.4.", 0x01020304},
      {"max", "255.255.255.255", 0xFFFFFFFF},
      {"part above 255", "256.0.0.1", std::nullopt},
      {"last too big", "1.2.65536", std::nullopt},
      {"too many parts", "1.2.3.4.5", std::nullopt},
      {"empty part", "1..2.3", std::nullopt},
      {"not octal", "08.0.0.1", std::nullopt},
      {"huge", "99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ipv4(c.input), c.expected);
  }
}

// The last label alone decides, after one trailing dot is dropped: "a.1." counts and "1.a" does
// not. A bare "0x" is a number here, as it is in the address parser, while "0xg" has a digit
// outside base 16.
TEST(Ipv4Parser, EndsInANumber) {
  EXPECT_TRUE(ends_in_a_number("a.1"));
  EXPECT_TRUE(ends_in_a_number("a.0x"));
  EXPECT_TRUE(ends_in_a_number("a.1."));
  EXPECT_FALSE(ends_in_a_number("1.a"));
  EXPECT_FALSE(ends_in_a_number("a.0xg"));
  EXPECT_FALSE(ends_in_a_number("."));
  EXPECT_FALSE(ends_in_a_number(""));
}

TEST(Ipv6Parser, ReadsAndSerialisesEveryForm) {
  struct Case {
    const char* name;
    std::string input;
    std::string serialised;  // empty: failure
  };
  // The serialiser shortens the longest run of zero pieces, and the first one on a tie.
  // "1:0:1:0:0:0:1:1" has runs of one and three, so the later run becomes "::". A run of one stays
  // written out. An embedded IPv4 tail becomes two pieces: 192.168 is c0a8 and 0.1 is 1.
  const Case cases[] = {
      {"loopback", "::1", "::1"},
      {"unspecified", "::", "::"},
      {"full", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"leading zeros and case", "0001:00AB::", "1:ab::"},
      {"embedded ipv4", "::ffff:192.168.0.1", "::ffff:c0a8:1"},
      {"first longest run", "1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},
      {"longer later run", "1:0:1:0:0:0:1:1", "1:0:1::1:1"},
      {"single zero", "1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
      {"two compressions", "1::2::3", ""},
      {"five hex digits", "12345::", ""},
      {"too few", "1:2:3", ""},
      {"ipv4 leading zero", "::1.02.3.4", ""},
      {"ipv4 too late", "1:2:3:4:5:6:7:1.2.3.4", ""},
      {"trailing colon", "1:2:3:4:5:6:7:", ""},
      {"lone colon", ":1::", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = parse_ipv6(c.input);
    // An empty string can stand for failure because even the all-zero address serialises to "::".
    EXPECT_EQ(address ? serialize_ipv6(*address) : "", c.serialised);
  }
}

TEST(HostParser, SpecialAndOpaqueHosts) {
  struct Case {
    const char* name;
    std::string input;
    bool opaque;
    Host expected;
  };
  // The same text can give different hosts: "127.1" is kept as text when opaque, and a similar
  // short form becomes an address when not. Brackets mean IPv6 in both modes.
  const Case cases[] = {
      {"domain lower-cased", "LocalHost", false, Domain{"localhost"}},
      {"ipv4 form", "0x7f.1", false, Ipv4{0x7F000001}},
      {"ipv6", "[::1]", false, Ipv6{{0, 0, 0, 0, 0, 0, 0, 1}}},
      {"idna",
       "b\xC3\xBC"
       "cher.de",
       false, Domain{"xn--bcher-kva.de"}},
      {"percent-decoded", "%6C%6F", false, Domain{"lo"}},
      {"opaque keeps case", "LocalHost", true, OpaqueHost{"LocalHost"}},
      {"opaque numbers stay text", "127.1", true, OpaqueHost{"127.1"}},
      {"opaque encodes non-ascii", "\xC3\xBC", true, OpaqueHost{"%C3%BC"}},
      {"opaque empty", "", true, EmptyHost{}},
      {"opaque ipv6", "[::1]", true, Ipv6{{0, 0, 0, 0, 0, 0, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = parse_host(c.input, c.opaque);
    // This must come before *host is read. It leaves the whole test, so later rows do not run
    // after a failure.
    ASSERT_TRUE(host.has_value()) << reason(host.error());
    EXPECT_EQ(*host, c.expected);
  }
  // An empty host is refused only in this mode; the opaque row above accepts it as EmptyHost.
  EXPECT_EQ(parse_host("", false).error(), ParseError::EmptyHost);
  // Without brackets the text is read as a domain, where a colon is not allowed.
  EXPECT_EQ(parse_host("::1", false).error(), ParseError::InvalidDomainCharacter);
}

}  // namespace
}  // namespace quillpost::client::url
