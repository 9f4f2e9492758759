/*
 * Checks how OK and EOF payloads are parsed and which status flags are let through. The parsers
 * take the payload and a mask of status bits to refuse, and the OK parser also takes the
 * capability flags, which decide whether session state is read. Good packets are compared field by
 * field and bad ones by their exact error text. The status flag tests try the mask check by itself
 * on every 16-bit value and then through both parsers.
 */
#include "client/packet/ok_packet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client/common/capability_flags.hpp"
#include "support/test_bytes.hpp"

namespace quillpost::client {
namespace {

using test::bytes_of;
using test::concat;
using test::from_hex;

// CLIENT_SESSION_TRACK is not among these bits; a test that wants session state adds it or passes
// it alone.
constexpr std::uint32_t plain_capabilities = 0x1FA281;
// These masks name the status bits to refuse. Both contain 0x0004, but only the MySQL one contains
// 0x8000, so the choice of mask matters only for packets that carry 0x8000.
constexpr std::uint16_t from_mysql = STATUS_FLAGS_UNKNOWN_BITS_MYSQL;
constexpr std::uint16_t from_mariadb = STATUS_FLAGS_UNKNOWN_BITS_MARIADB;

const std::string not_enough_data = "IoError { can't parse: buf doesn't have enough data }";
const std::string invalid_ok_header = "IoError { Invalid OK packet header }";

// OK packets captured from MariaDB 10.11.19 (Debian 12 package) answering COM_QUERY.
TEST(OkPacket, ParsesServerReplies) {
  struct Case {
    const char* name;
    Bytes packet;
    // Only the four numbers are compared from here; the info text has its own field below, and the
    // session state must be empty in every case.
    OkPacket expected;
    std::string info;
  };
  // Counts are length-encoded and the fixed fields are low byte first. In the wide case fc
  // announces two bytes, e8 03, giving 0x03E8 = 1000, and fe announces eight, giving 0x100; then
  // 0a00 is status 0x000A and 0700 is 7 warnings. In the INSERT case 0x26 = 38 is the length of
  // the info text.
  const Case cases[] = {
      {"DO 1", from_hex("00 00 00 0200 0000"), {0, 0, 0x0002, 0, {}, {}}, ""},
      {"INSERT of two rows",
       concat(
           {from_hex("00 02 01 0200 0000 26"), bytes_of("Records: 2  Duplicates: 0  Warnings: 0")}),
       {2, 1, 0x0002, 0, {}, {}},
       "Records: 2  Duplicates: 0  Warnings: 0"},
      {"UPDATE",
       concat({from_hex("00 02 00 2200 0000 28"),
               bytes_of("Rows matched: 2  Changed: 2  Warnings: 0")}),
       {2, 0, 0x0022, 0, {}, {}},
       "Rows matched: 2  Changed: 2  Warnings: 0"},
      {"wide integers and warnings",
       from_hex("00 fc e803 fe 0001000000000000 0a00 0700"),
       {1000, 0x100, 0x000A, 7, {}, {}},
       ""},
      {"zero byte where the info would start",
       from_hex("00 00 00 0200 0000 00"),
       {0, 0, 0x0002, 0, {}, {}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = parse_ok_packet(c.packet, plain_capabilities, from_mariadb);
    // A failed assertion leaves the test here, so the fields below are read only from a parsed
    // packet.
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(ok->affected_rows, c.expected.affected_rows);
    EXPECT_EQ(ok->last_insert_id, c.expected.last_insert_id);
    EXPECT_EQ(ok->status_flags, c.expected.status_flags);
    EXPECT_EQ(ok->warnings, c.expected.warnings);
    EXPECT_EQ(as_text(ok->info), c.info);
    EXPECT_TRUE(ok->session_state.empty());
  }
}

TEST(OkPacket, SessionTrackReadsInfoAndStateWhenNegotiated) {
  // Status 0x4002, then the info text with its length 02, then three bytes of session state with
  // their length 03. The same bytes are parsed twice below, with and without the capability.
  const Bytes packet =
      concat({from_hex("00 01 00 0240 0000 02"), bytes_of("hi"), from_hex("03 010203")});
  auto tracked = parse_ok_packet(packet, plain_capabilities | CLIENT_SESSION_TRACK, from_mariadb);
  ASSERT_TRUE(tracked.has_value()) << tracked.error().text();
  EXPECT_EQ(as_text(tracked->info), "hi");
  EXPECT_EQ(Bytes(tracked->session_state.begin(), tracked->session_state.end()),
            from_hex("010203"));

  // An info text that starts with a zero length is still read with session tracking.
  auto empty_info =
      parse_ok_packet(from_hex("00 00 00 0200 0000 00"), CLIENT_SESSION_TRACK, from_mariadb);
  ASSERT_TRUE(empty_info.has_value());
  EXPECT_TRUE(empty_info->info.empty());

  // Without the capability, bytes after the info text are ignored.
  auto plain = parse_ok_packet(packet, plain_capabilities, from_mariadb);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(as_text(plain->info), "hi");
  EXPECT_TRUE(plain->session_state.empty());
}

TEST(OkPacket, RejectsMalformedPackets) {
  struct Case {
    const char* name;
    Bytes packet;
    std::uint32_t capabilities;
    std::string text;
  };
  // Running out of bytes gives one and the same error wherever it happens: a field that is
  // missing, an integer cut after its fc prefix, or a length of 5 with only two bytes behind it.
  // The fb marker stands for NULL, not a number, and ends in that error too. The raw value in a
  // flag error is printed in binary without leading zeros, so 0x0004 reads 100. In the last case
  // the flags 0x8004 would be refused, but the warnings lack a byte and that is reported first.
  const Case cases[] = {
      {"empty", {}, plain_capabilities, not_enough_data},
      {"EOF header", from_hex("fe 00 00 0200 0000"), plain_capabilities, invalid_ok_header},
      {"ERR header", from_hex("ff 1504 23"), plain_capabilities, invalid_ok_header},
      {"header only", from_hex("00"), plain_capabilities, not_enough_data},
      {"affected rows cut", from_hex("00 fc 01"), plain_capabilities, not_enough_data},
      {"NULL marker as affected rows", from_hex("00 fb 00 0200 0000"), plain_capabilities,
       not_enough_data},
      {"last insert id missing", from_hex("00 00"), plain_capabilities, not_enough_data},
      {"status flags cut", from_hex("00 00 00 02"), plain_capabilities, not_enough_data},
      {"warnings cut", from_hex("00 00 00 0200 00"), plain_capabilities, not_enough_data},
      {"info runs past the end", from_hex("00 00 00 0200 0000 05 6162"), plain_capabilities,
       not_enough_data},
      {"session state runs past the end", from_hex("00 00 00 0240 0000 00 05 01"),
       CLIENT_SESSION_TRACK, not_enough_data},
      {"status flags 0x8002", from_hex("00 00 00 0280 0000"), plain_capabilities,
       "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }"},
      {"status flags 0x0004", from_hex("00 00 00 0400 0000"), plain_capabilities,
       "IoError { Unknown flags in the raw value of StatusFlags (raw=100) }"},
      {"short packet with bad flags reports the shortness", from_hex("00 00 00 0480 00"),
       plain_capabilities, not_enough_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The MySQL mask is needed here, because the MariaDB one would let the 0x8002 case through.
    auto ok = parse_ok_packet(c.packet, c.capabilities, from_mysql);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().text(), c.text);
  }
}

TEST(StatusFlags, RefusesBit0x0004AlwaysAnd0x8000FromMySqlOnly) {
  struct Case {
    const char* name;
    std::uint16_t unknown_bits;
    std::uint16_t refused;
  };
  // No MariaDB version (nullopt) selects the MySQL mask; a version selects the MariaDB one.
  const Case cases[] = {
      {"MySQL", unknown_status_bits(std::nullopt), 0x0004 | 0x8000},
      {"MariaDB", unknown_status_bits(ServerVersion{10, 11, 6}), 0x0004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is wider than the flags on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would not end.
    for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
      auto checked = check_status_flags(static_cast<std::uint16_t>(raw), c.unknown_bits);
      // One refused bit is enough to refuse the value, whatever other bits are set.
      const bool refused = raw & c.refused;
      ASSERT_EQ(checked.has_value(), !refused) << raw;
      if (!refused) {
        ASSERT_EQ(*checked, raw);
      }
    }
    // The error shows the whole raw value, not just the refused bits, so both masks give the same
    // sixteen ones.
    EXPECT_EQ(ClientError(check_status_flags(0xFFFF, c.unknown_bits).error()).text(),
              "IoError { Unknown flags in the raw value of StatusFlags (raw=1111111111111111) }");
  }
}

// MariaDB sets SERVER_STATUS_ANSI_QUOTES in every OK and EOF packet of a session in ANSI_QUOTES
// mode: stored from MariaDB, refused from any other server, like 0x0004 from both.
TEST(StatusFlags, AnsiQuotesBitIsStoredOnlyFromMariaDb) {
  const std::string refused_8002 =
      "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }";
  const std::string refused_0004 =
      "IoError { Unknown flags in the raw value of StatusFlags (raw=100) }";
  struct Case {
    const char* name;
    std::uint16_t unknown_bits;
    std::uint16_t flags;
    std::string error;  // empty: stored
  };
  const Case cases[] = {
      {"0x8002 from MySQL", from_mysql, 0x8002, refused_8002},
      {"0x8002 from MariaDB", from_mariadb, 0x8002, ""},
      {"0x0004 from MySQL", from_mysql, 0x0004, refused_0004},
      {"0x0004 from MariaDB", from_mariadb, 0x0004, refused_0004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ok_packet = from_hex("00 00 00 0000 0000");
    Bytes eof_packet = from_hex("fe 0000 0000");
    // The flags sit at offsets 3 and 4 in both packets: after the header and two one-byte counts
    // in the OK packet, and after the header and the two-byte warnings in the EOF packet. The low
    // byte goes first, so 0x8002 is written as 02 80.
    ok_packet[3] = eof_packet[3] = static_cast<std::uint8_t>(c.flags & 0xFF);
    ok_packet[4] = eof_packet[4] = static_cast<std::uint8_t>(c.flags >> 8);
    auto ok = parse_ok_packet(ok_packet, plain_capabilities, c.unknown_bits);
    auto eof = parse_eof_packet(eof_packet, c.unknown_bits);
    if (c.error.empty()) {
      ASSERT_TRUE(ok.has_value()) << ok.error().text();
      ASSERT_TRUE(eof.has_value()) << eof.error().text();
      EXPECT_EQ(ok->status_flags, c.flags);
      EXPECT_EQ(eof->status_flags, c.flags);
    } else {
      ASSERT_FALSE(ok.has_value());
      ASSERT_FALSE(eof.has_value());
      EXPECT_EQ(ok.error().text(), c.error);
      EXPECT_EQ(eof.error().text(), c.error);
    }
  }
}

// End markers captured from MariaDB 10.11.19 after result sets.
TEST(EofPacket, ParsesEndMarkers) {
  struct Case {
    const char* name;
    Bytes packet;
    std::uint16_t warnings;
    std::uint16_t status_flags;
  };
  // Here the warnings come before the status flags, the reverse of an OK packet: fe 0200 2200 is
  // two warnings and status 0x0022.
  const Case cases[] = {
      {"after SELECT 1", from_hex("fe 0000 0200"), 0, 0x0002},
      {"with more results", from_hex("fe 0000 0a00"), 0, 0x000A},
      {"with two warnings", from_hex("fe 0200 2200"), 2, 0x0022},
      {"trailing bytes ignored", from_hex("fe 0100 0200 0000"), 1, 0x0002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto eof = parse_eof_packet(c.packet, from_mysql);
    ASSERT_TRUE(eof.has_value()) << eof.error().text();
    EXPECT_EQ(eof->warnings, c.warnings);
    EXPECT_EQ(eof->status_flags, c.status_flags);
  }
}

TEST(EofPacket, RejectsMalformedEndMarkers) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string text;
  };
  // An EOF packet needs five bytes, so four are too few. A wrong first byte gives the same header
  // error text as in the OK parser.
  const Case cases[] = {
      {"0xFE alone", from_hex("fe"), not_enough_data},
      {"four bytes", from_hex("fe 0000 02"), not_enough_data},
      {"empty", {}, not_enough_data},
      {"not an EOF header", from_hex("00 0000 0200"), invalid_ok_header},
      {"status flags 0x8002", from_hex("fe 0000 0280"),
       "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto eof = parse_eof_packet(c.packet, from_mysql);
    ASSERT_FALSE(eof.has_value());
    EXPECT_EQ(eof.error().text(), c.text);
  }
}

}  // namespace
}  // namespace quillpost::client
