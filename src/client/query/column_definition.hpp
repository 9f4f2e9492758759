// ColumnDefinition41 and text rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

struct ColumnDefinition {
  std::string catalog;
  std::string schema;
  std::string table;
  std::string org_table;
  std::string name;
  std::string org_name;
  std::uint16_t character_set = 0;
  std::uint32_t column_length = 0;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint8_t decimals = 0;
};

// The column count at the head of a result set ("failed to fill whole buffer" when cut short).
Result<std::uint64_t> parse_column_count(ByteView packet);

// Parses into `out`, reusing its storage.
Result<void> parse_column_definition(ByteView packet, ColumnDefinition& out);

// A text row of `column_count` values; each entry is NULL (0xFB) or a length-encoded string.
// `out` is reused; its views point into `packet`.
Result<void> parse_text_row(ByteView packet, std::size_t column_count,
                            std::vector<std::optional<ByteView>>& out);

// An end marker: first byte 0xFE and length below 8.
inline bool is_end_marker(ByteView packet) {
  return !packet.empty() && packet[0] == 0xFE && packet.size() < 8;
}

}  // namespace quillpost::client
