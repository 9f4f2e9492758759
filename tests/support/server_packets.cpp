/*
 * Builds MySQL protocol payloads field by field, so that a scripted server can send exactly the
 * values a test chose, odd ones included. Each builder starts from an empty buffer, appends its
 * fields in wire order as little-endian, length-encoded or raw bytes, and returns the buffer by
 * value. Nothing is shared between calls, and the values are not checked against each other.
 */
#include "support/server_packets.hpp"

#include <algorithm>

namespace quillpost::test {

using client::append_le;
using client::append_lenenc_bytes;
using client::append_lenenc_int;
using client::as_bytes;

namespace {

// CLIENT_SECURE_CONNECTION and CLIENT_PLUGIN_AUTH decide which greeting fields exist.
constexpr std::uint32_t client_secure_connection = 0x8000;
constexpr std::uint32_t client_plugin_auth = 0x80000;

constexpr std::size_t nonce_part1_length = 8;
constexpr std::size_t nonce_part2_min_length = 13;
constexpr std::size_t greeting_reserved_length = 10;

// Appends with resize and copy: GCC 12 reports false overflows for vector::insert after a
// push_back on a vector whose size it has worked out.
void append_bytes(Bytes& out, ByteView bytes) {
  // The old size marks where the new bytes start, so it is read before the resize. The view must
  // not point into out, because the resize may move the buffer.
  std::size_t old_size = out.size();
  out.resize(old_size + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(old_size));
}

}  // namespace

Bytes command_packet(std::uint8_t command, std::string_view argument) {
  Bytes out;
  out.push_back(command);
  append_bytes(out, as_bytes(argument));
  return out;
}

Bytes greeting(const GreetingFields& fields) {
  Bytes out;
  out.push_back(fields.protocol_version);
  append_bytes(out, as_bytes(fields.version));
  out.push_back(0);
  append_le(out, fields.connection_id, 4);

  Bytes part1(fields.nonce.begin(),
              fields.nonce.begin() + std::min(fields.nonce.size(), nonce_part1_length));
  // A nonce shorter than 8 bytes is filled up with zeros, since the fields after it sit at fixed
  // distances.
  part1.resize(nonce_part1_length, 0);
  append_bytes(out, part1);
  out.push_back(0);  // filler

  Bytes part2;
  if (fields.nonce.size() > nonce_part1_length)
    part2.assign(fields.nonce.begin() + nonce_part1_length, fields.nonce.end());
  // The NUL comes before the padding test: the default 20-byte nonce leaves 12 bytes, the NUL
  // makes 13, and no padding follows. A nonce of 8 bytes or fewer gives 13 zeros; one longer than
  // 20 makes this part grow.
  part2.push_back(0);
  if (part2.size() < nonce_part2_min_length) part2.resize(nonce_part2_min_length, 0);

  // The flags travel in two halves: 0x01FFF7FF goes out as 0xF7FF here and as 0x01FF after the
  // status flags.
  append_le(out, fields.capabilities & 0xFFFF, 2);
  out.push_back(fields.charset);
  append_le(out, fields.status_flags, 2);
  append_le(out, fields.capabilities >> 16, 2);
  const bool plugin_auth = (fields.capabilities & client_plugin_auth) != 0;
  // Counts both nonce parts with the NUL, 8 + 13 = 21 by default. An override changes only the
  // announced byte, not the nonce bytes sent.
  std::uint8_t auth_data_length =
      plugin_auth ? static_cast<std::uint8_t>(nonce_part1_length + part2.size()) : 0;
  out.push_back(fields.auth_data_length.value_or(auth_data_length));
  out.insert(out.end(), greeting_reserved_length, 0);
  if (fields.capabilities & client_secure_connection) append_bytes(out, part2);
  if (plugin_auth && fields.plugin_name) {
    append_bytes(out, as_bytes(*fields.plugin_name));
    out.push_back(0);
  }
  return out;
}

Bytes ok_packet(const OkFields& fields) {
  Bytes out;
  out.push_back(0x00);
  append_lenenc_int(out, fields.affected_rows);
  append_lenenc_int(out, fields.last_insert_id);
  append_le(out, fields.status_flags, 2);
  append_le(out, fields.warnings, 2);
  append_bytes(out, as_bytes(fields.info));
  return out;
}

Bytes err_packet(std::uint16_t code, std::string_view state, std::string_view message) {
  Bytes out;
  out.push_back(0xFF);
  append_le(out, code, 2);
  out.push_back('#');
  // The state is copied at whatever length it has, so the caller must pass five characters to keep
  // the message in its place.
  append_bytes(out, as_bytes(state));
  append_bytes(out, as_bytes(message));
  return out;
}

Bytes eof_packet(std::uint16_t status_flags, std::uint16_t warnings) {
  Bytes out;
  out.push_back(0xFE);
  // Warnings go before the status flags, the reverse of ok_packet and of the parameter order.
  append_le(out, warnings, 2);
  append_le(out, status_flags, 2);
  return out;
}

Bytes column_count_packet(std::uint64_t count) {
  Bytes out;
  append_lenenc_int(out, count);
  return out;
}

Bytes column_definition(const ColumnFields& fields) {
  Bytes out;
  for (const std::string* text : {&fields.catalog, &fields.schema, &fields.table, &fields.org_table,
                                  &fields.name, &fields.org_name})
    append_lenenc_bytes(out, as_bytes(*text));
  // 0x0C is 12: 2 + 4 + 1 + 2 + 1 + 2 bytes, the filler included.
  append_lenenc_int(out, 0x0C);  // length of the fixed-length fields that follow
  append_le(out, fields.character_set, 2);
  append_le(out, fields.column_length, 4);
  out.push_back(fields.type);
  append_le(out, fields.flags, 2);
  out.push_back(fields.decimals);
  append_le(out, 0, 2);  // filler
  return out;
}

Bytes text_row(const std::vector<std::optional<std::string>>& values) {
  Bytes out;
  for (const auto& value : values) {
    // An empty string is written with length 0 and so stays distinct from NULL, whose 0xFB never
    // starts a length.
    if (value)
      append_lenenc_bytes(out, as_bytes(*value));
    else
      out.push_back(0xFB);
  }
  return out;
}

Bytes auth_switch_request(std::string_view plugin_name, ByteView data) {
  Bytes out;
  out.push_back(0xFE);
  append_bytes(out, as_bytes(plugin_name));
  out.push_back(0);
  append_bytes(out, data);
  return out;
}

Bytes auth_more_data(ByteView data) {
  Bytes out;
  out.push_back(0x01);
  append_bytes(out, data);
  return out;
}

Bytes local_infile_request(std::string_view file_name) {
  Bytes out;
  out.push_back(0xFB);
  append_bytes(out, as_bytes(file_name));
  return out;
}

}  // namespace quillpost::test
