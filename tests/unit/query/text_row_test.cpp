/*
 * Checks parse_text_row, which splits a row packet into optional byte views, and is_end_marker,
 * which tells the packet that ends a result from a row. The two meet at the first byte 0xFE, which
 * can open either one, so the packet's size has to decide.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/query/column_definition.hpp"
#include "support/test_bytes.hpp"

namespace quillpost::client {
namespace {

using test::from_hex;

using Row = std::vector<std::optional<std::string>>;

// Copies the views into strings so that whole rows can be compared by content. A NULL stays
// nullopt and thus differs from an empty string.
Row texts(const std::vector<std::optional<ByteView>>& values) {
  Row out;
  for (const auto& value : values)
    out.push_back(value ? std::optional<std::string>(as_text(*value)) : std::nullopt);
  return out;
}

TEST(TextRow, ParsesValuesAndNulls) {
  struct Case {
    const char* name;
    Bytes packet;
    // The packet does not say how many values it holds, so the caller passes the number. With 1,
    // the bytes 0161 0162 yield just "a".
    std::size_t columns;
    Row expected;
  };
  // In the captured row, 01 31 is a one-byte value "1", fb is NULL and takes no further bytes, and
  // 03 616263 is "abc". After fe the length fills eight bytes, here 7.
  const Case cases[] = {
      // Captured from MariaDB 10.11.19: SELECT 1 AS one, NULL AS n, 'abc' AS t.
      {"captured row", from_hex("0131 fb 03616263"), 3, {"1", std::nullopt, "abc"}},
      // Captured: a NULL division result and the integer 5.
      {"captured NULL first", from_hex("fb 0135"), 2, {std::nullopt, "5"}},
      {"empty string", from_hex("00"), 1, {""}},
      {"two-byte length",
       [] {
         // The length bytes 00 01 are little-endian for 256, matching the 256 characters added
         // next.
         Bytes p = from_hex("fc 0001");
         p.insert(p.end(), 256, 'x');
         return p;
       }(),
       1,
       {std::string(256, 'x')}},
      {"starts with 0xFE and is 8 bytes long",
       from_hex("fe 0700000000000000 61626364656667"),
       1,
       {"abcdefg"}},
      {"bytes after the last column ignored", from_hex("0161 0162"), 1, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<ByteView>> row;
    auto parsed = parse_text_row(c.packet, c.columns, row);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(texts(row), c.expected);
  }
}

TEST(TextRow, RejectsMalformedRows) {
  const std::string not_enough_data = "IoError { can't parse: buf doesn't have enough data }";
  struct Case {
    const char* name;
    Bytes packet;
    std::size_t columns;
    std::string text;
  };
  // A value takes at least one byte, so a column count above the packet size cannot be met. The
  // case with 2^40 columns also guards against reserving room for the requested count before
  // looking at the packet.
  const Case cases[] = {
      {"empty packet", {}, 1, "IoError { unexpected empty packet }"},
      {"value runs past the end", from_hex("05 616263"), 1, not_enough_data},
      {"second value missing", from_hex("0161"), 2, not_enough_data},
      {"length cut", from_hex("fc 01"), 1, not_enough_data},
      {"0xFF is no length", from_hex("ff 00"), 1, not_enough_data},
      {"more columns than bytes", from_hex("fb fb"), 3, not_enough_data},
      {"huge column count", from_hex("00"), std::size_t{1} << 40, not_enough_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<ByteView>> row;
    auto parsed = parse_text_row(c.packet, c.columns, row);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), c.text);
    // Holds even where the first value was readable, as in the case with the second value missing:
    // no partial row is left behind.
    EXPECT_TRUE(row.empty());
  }
}

TEST(TextRow, ReusesTheOutputWithoutGrowingIt) {
  std::vector<std::optional<ByteView>> row;
  const Bytes first = from_hex("0131 fb 03616263");
  ASSERT_TRUE(parse_text_row(first, 3, row).has_value());
  // Pointer and capacity are noted after the first row. If parsing the second row, also of three
  // columns, replaced the buffer, one of them would normally change.
  const auto* storage = row.data();
  const auto capacity = row.capacity();

  const Bytes second = from_hex("fb 0132 00");
  ASSERT_TRUE(parse_text_row(second, 3, row).has_value());
  EXPECT_EQ(row.data(), storage);
  EXPECT_EQ(row.capacity(), capacity);
  EXPECT_EQ(texts(row), (Row{std::nullopt, "2", ""}));
}

TEST(EndMarker, IsAShortPacketStartingWith0xFE) {
  EXPECT_TRUE(is_end_marker(from_hex("fe")));
  EXPECT_TRUE(is_end_marker(from_hex("fe 0000 0200 0000")));     // 7 bytes
  // A row that starts with 0xFE has eight length bytes after it, so it is at least 9 bytes long.
  // That is why a limit below 8 cannot mistake such a row for the end.
  EXPECT_FALSE(is_end_marker(from_hex("fe 0000 0200 000000")));  // 8 bytes: a row
  EXPECT_FALSE(is_end_marker(from_hex("0131")));
  // The size must be checked before the first byte is read.
  EXPECT_FALSE(is_end_marker({}));
}

}  // namespace
}  // namespace quillpost::client
