/*
 * Feeds hand-written and captured packets to parse_column_definition and parse_column_count and
 * compares the decoded fields, or the exact error text. The cases sit in tables that a loop walks.
 * Where a case needs a packet that is valid but for one byte, column_packet builds it field by
 * field in wire order. The two parsers report cut input with different texts, so the expected
 * strings are not interchangeable between the ColumnDefinition and ColumnCount tests.
 */
#include "client/query/column_definition.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_bytes.hpp"

namespace quillpost::client {
namespace {

using test::bytes_of;
using test::concat;
using test::from_hex;

// Expected wherever a length prefix or the fixed block asks for more bytes than the packet still
// holds.
const std::string not_enough_data = "IoError { can't parse: buf doesn't have enough data }";

// A ColumnDefinition41 with the given names and fixed fields, for the cases no server sends.
Bytes column_packet(std::uint8_t type, std::uint8_t fixed_length = 0x0C,
                    std::string_view name = "c") {
  // The first byte is the length prefix 3, followed by the letters d, e and f.
  Bytes packet = from_hex("03646566");  // catalog "def"
  // The order is schema, table, original table, name, original name. Both table fields get "t" and
  // both name fields get the same argument, so a test can expect name and org_name to be equal.
  for (std::string_view text :
       {std::string_view("db"), std::string_view("t"), std::string_view("t"), name, name})
    append_lenenc_bytes(packet, as_bytes(text));
  // Counts the bytes that follow it: 2 + 4 + 1 + 2 + 1 + 2 = 12, or 0x0C. Another value changes
  // this byte alone and leaves the twelve bytes after it as they are.
  packet.push_back(fixed_length);
  append_le(packet, 0x2d, 2);  // character set
  append_le(packet, 40, 4);    // column length
  packet.push_back(type);
  append_le(packet, 0x0001, 2);  // flags
  packet.push_back(0);           // decimals
  // These two bytes end the packet, so cutting one byte off the end shortens the filler and leaves
  // the real fields whole.
  append_le(packet, 0, 2);       // filler
  return packet;
}

// Column definitions captured from MariaDB 10.11.19 (Debian 12 package).
TEST(ColumnDefinition, ParsesServerColumns) {
  struct Case {
    const char* name;
    Bytes packet;
    ColumnDefinition expected;
  };
  // Numbers are little-endian. In the first case 3f00 is character set 63, 01000000 is length 1,
  // 03 is the type and 8100 gives flags 0x0081. The prefix 17 in the division case is hexadecimal
  // for the 23 characters of its name. Expected values follow the packet's order, except that the
  // fixed length byte and the filler have no field.
  const Case cases[] = {
      {"SELECT 1 AS one",
       from_hex("03646566 00 00 00 036f6e65 00 0c 3f00 01000000 03 8100 00 0000"),
       {"def", "", "", "", "one", "", 63, 1, 3, 0x0081, 0}},
      {"NULL AS n",
       from_hex("03646566 00 00 00 016e 00 0c 3f00 00000000 06 8000 00 0000"),
       {"def", "", "", "", "n", "", 63, 0, 6, 0x0080, 0}},
      {"'abc' AS t",
       from_hex("03646566 00 00 00 0174 00 0c 2d00 0c000000 fd 0100 27 0000"),
       {"def", "", "", "", "t", "", 45, 12, 253, 0x0001, 39}},
      {"column b of table test.t",
       from_hex("03646566 0474657374 0174 0174 0162 0162 0c 3f00 0b000000 03 0000 00 0000"),
       {"def", "test", "t", "t", "b", "b", 63, 11, 3, 0, 0}},
      {"CAST(1 AS UNSIGNED) / 0",
       concat({from_hex("03646566 00 00 00 17"), bytes_of("CAST(1 AS UNSIGNED) / 0"),
               from_hex("00 0c 3f00 07000000 f6 8000 04 0000")}),
       {"def", "", "", "", "CAST(1 AS UNSIGNED) / 0", "", 63, 7, 246, 0x0080, 4}},
      {"bytes after the fixed fields are ignored",
       concat({from_hex("03646566 00 00 00 016e 00 0c 3f00 00000000 06 8000 00 0000"),
               from_hex("ffff")}),
       {"def", "", "", "", "n", "", 63, 0, 6, 0x0080, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnDefinition column;
    auto parsed = parse_column_definition(c.packet, column);
    // Must be an ASSERT, since the fields below mean nothing after a failed parse. The error text
    // is evaluated only when the check fails.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(column.catalog, c.expected.catalog);
    EXPECT_EQ(column.schema, c.expected.schema);
    EXPECT_EQ(column.table, c.expected.table);
    EXPECT_EQ(column.org_table, c.expected.org_table);
    EXPECT_EQ(column.name, c.expected.name);
    EXPECT_EQ(column.org_name, c.expected.org_name);
    EXPECT_EQ(column.character_set, c.expected.character_set);
    EXPECT_EQ(column.column_length, c.expected.column_length);
    EXPECT_EQ(column.type, c.expected.type);
    EXPECT_EQ(column.flags, c.expected.flags);
    EXPECT_EQ(column.decimals, c.expected.decimals);
  }
}

// The second name is much shorter than the first, so leftover or appended characters would show.
// Both packets are temporaries that are gone before the names are compared, so the names must not
// refer to packet bytes.
TEST(ColumnDefinition, ReusesTheOutputForTheNextColumn) {
  ColumnDefinition column;
  ASSERT_TRUE(parse_column_definition(column_packet(3, 0x0C, "a_rather_long_column_name"), column));
  ASSERT_TRUE(parse_column_definition(column_packet(253, 0x0C, "b"), column));
  EXPECT_EQ(column.name, "b");
  EXPECT_EQ(column.org_name, "b");
  EXPECT_EQ(column.type, 253);
}

TEST(ColumnDefinition, RejectsMalformedColumns) {
  const Bytes valid = column_packet(3);
  struct Case {
    const char* name;
    Bytes packet;
    std::string text;
  };
  // The order of checks matters here. The three bytes ffffff are reported as too little data and
  // not as a wrong catalog, because the four catalog bytes must be present before they are
  // compared. With four or more bytes a wrong catalog wins, even if the rest is well formed. In
  // the schema case the prefix promises 5 bytes and 2 follow.
  const Case cases[] = {
      {"empty", {}, not_enough_data},
      {"three bytes", from_hex("036465"), not_enough_data},
      {"catalog def but nothing else", from_hex("03646566"), not_enough_data},
      {"catalog deg", from_hex("03646567 00 00 00 00 00 0c 3f00 00000000 03 0000 00 0000"),
       "IoError { Invalid catalog value in the column definition }"},
      {"catalog of another length", from_hex("0464656620 00 00 00 00 00"),
       "IoError { Invalid catalog value in the column definition }"},
      {"three bytes that differ", from_hex("ffffff"), not_enough_data},
      {"schema runs past the end", from_hex("03646566 05 6162"), not_enough_data},
      {"name missing", from_hex("03646566 00 00 00"), not_enough_data},
      {"org_name runs past the end", from_hex("03646566 00 00 00 00 02 61"), not_enough_data},
      {"twelve fixed bytes", Bytes(valid.begin(), valid.end() - 1), not_enough_data},
      {"fixed length 0x0B", column_packet(3, 0x0B),
       "IoError { Invalid fixed length field length in the column definition }"},
      {"fixed length 0x0D", column_packet(3, 0x0D),
       "IoError { Invalid fixed length field length in the column definition }"},
      {"type 14", column_packet(14), "IoError { Unknown column type 14 }"},
      {"type 21", column_packet(21), "IoError { Unknown column type 21 }"},
      {"type 242", column_packet(242), "IoError { Unknown column type 242 }"},
      {"type 244", column_packet(244), "IoError { Unknown column type 244 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnDefinition column;
    auto parsed = parse_column_definition(c.packet, column);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), c.text);
  }
}

TEST(ColumnDefinition, AcceptsExactlyTheKnownTypes) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int type = 0; type <= 255; ++type) {
    SCOPED_TRACE(type);
    // The rejected values are 14, 21 to 242, and 244. A new type must be added here as well as in
    // the parser.
    const bool known = type <= 13 || (type >= 15 && type <= 20) || type == 243 || type >= 245;
    ColumnDefinition column;
    EXPECT_EQ(
        parse_column_definition(column_packet(static_cast<std::uint8_t>(type)), column).has_value(),
        known);
  }
}

TEST(ColumnCount, ReadsTheLengthEncodedCount) {
  struct Case {
    const char* name;
    Bytes packet;
    std::uint64_t count;
  };
  // A first byte up to fa is the count itself; fc, fd and fe announce 2, 3 or 8 little-endian
  // bytes. So fc 00 01 is 256, and the eight-byte case sets both the lowest and the highest bit to
  // show that no part of the 64-bit value is lost.
  const Case cases[] = {
      {"one column (captured)", from_hex("01"), 1},
      {"three columns (captured)", from_hex("03"), 3},
      {"largest single byte", from_hex("fa"), 250},
      {"two-byte count", from_hex("fc 0001"), 256},
      {"three-byte count", from_hex("fd 000001"), 0x010000},
      {"eight-byte count", from_hex("fe 0100000000000080"), 0x8000000000000001},
      {"rest of the packet ignored", from_hex("02 ffff"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = parse_column_count(c.packet);
    ASSERT_TRUE(count.has_value()) << count.error().text();
    EXPECT_EQ(*count, c.count);
  }
}

TEST(ColumnCount, RejectsCutCounts) {
  const std::string cut = "IoError { failed to fill whole buffer }";
  struct Case {
    const char* name;
    Bytes packet;
    std::string text;
  };
  // Each cut case is one byte short: 1 of 2, 2 of 3 and 7 of 8. The empty packet has its own text
  // because it lacks even the first byte.
  const Case cases[] = {
      {"empty packet", {}, "IoError { unexpected empty packet }"},
      {"two-byte count cut", from_hex("fc 01"), cut},
      {"three-byte count cut", from_hex("fd 0102"), cut},
      {"eight-byte count cut", from_hex("fe 01020304050607"), cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = parse_column_count(c.packet);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().text(), c.text);
  }
}

}  // namespace
}  // namespace quillpost::client
