#include "client/query/column_definition.hpp"

#include <algorithm>
#include <array>

namespace quillpost::client {

namespace {

// The catalog is always the length-encoded text "def".
constexpr std::array<std::uint8_t, 4> catalog_def = {0x03, 'd', 'e', 'f'};
// Length byte, character set (2), column length (4), type, flags (2), decimals, filler (2).
constexpr std::uint8_t fixed_fields_length = 0x0C;
constexpr std::size_t fixed_fields_size = 1 + fixed_fields_length;
constexpr std::uint8_t null_value = 0xFB;

std::unexpected<ClientError> not_enough_data() {
  return fail(IoError::from_message(IoMessage::NotEnoughData));
}

// Types the server can announce: 0-13, 15-20, 243 and 245-255. The gaps are unassigned.
bool is_known_column_type(std::uint8_t type) {
  return type <= 13 || (type >= 15 && type <= 20) || type == 243 || type >= 245;
}

}  // namespace

Result<std::uint64_t> parse_column_count(ByteView packet) {
  if (packet.empty()) return fail(IoError::from_message(IoMessage::EmptyPacket));
  ByteReader reader(packet);
  auto count = reader.read_lenenc_int();
  if (!count) return fail(IoError::from_message(IoMessage::FailedToFillWholeBuffer));
  return *count;
}

Result<void> parse_column_definition(ByteView packet, ColumnDefinition& out) {
  if (packet.size() < catalog_def.size()) return not_enough_data();
  if (!std::equal(catalog_def.begin(), catalog_def.end(), packet.begin()))
    return fail(IoError::from_message(IoMessage::InvalidCatalog));

  ByteReader reader(packet.subspan(catalog_def.size()));
  out.catalog.assign("def");
  for (std::string* field : {&out.schema, &out.table, &out.org_table, &out.name, &out.org_name}) {
    auto bytes = reader.read_lenenc_bytes();
    if (!bytes) return not_enough_data();
    field->assign(as_text(*bytes));
  }

  if (reader.remaining() < fixed_fields_size) return not_enough_data();
  if (*reader.read_u8() != fixed_fields_length)
    return fail(IoError::from_message(IoMessage::InvalidFixedLengthField));
  out.character_set = *reader.read_u16();
  out.column_length = *reader.read_u32();
  out.type = *reader.read_u8();
  out.flags = *reader.read_u16();
  out.decimals = *reader.read_u8();
  if (!is_known_column_type(out.type)) return fail(IoError::unknown_column_type(out.type));
  return {};
}

Result<void> parse_text_row(ByteView packet, std::size_t column_count,
                            std::vector<std::optional<ByteView>>& out) {
  out.clear();
  if (packet.empty()) return fail(IoError::from_message(IoMessage::EmptyPacket));
  // Every value takes at least one byte, so a count beyond the packet's size cannot parse;
  // checking it first also bounds what the vector may reserve.
  if (column_count > packet.size()) return not_enough_data();
  out.reserve(column_count);
  ByteReader reader(packet);
  for (std::size_t i = 0; i < column_count; ++i) {
    if (reader.peek() == null_value) {
      reader.read_u8();
      out.emplace_back(std::nullopt);
      continue;
    }
    auto value = reader.read_lenenc_bytes();
    if (!value) {
      out.clear();
      return not_enough_data();
    }
    out.emplace_back(*value);
  }
  return {};
}

}  // namespace quillpost::client
