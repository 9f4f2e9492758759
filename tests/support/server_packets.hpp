// Builders for the packets a MySQL server sends, for scripted exchanges in tests.
//
// Each builder returns a payload without the 4-byte packet header; ScriptedServer adds the
// header. Defaults describe an ordinary modern server so that a test names only what it is about:
//   greeting({.version = "5.5.2", .plugin_name = std::nullopt})
//   ok_packet({.status_flags = 0x000A})
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/bytes.hpp"
#include "support/test_bytes.hpp"

namespace quillpost::test {

using client::Bytes;
using client::ByteView;

// SERVER_STATUS_AUTOCOMMIT: what an idle server reports outside a transaction.
inline constexpr std::uint16_t status_autocommit = 0x0002;

// Every capability flag up to CLIENT_DEPRECATE_EOF except CLIENT_SSL.
inline constexpr std::uint32_t default_server_capabilities = 0x01FFF7FF;

// Column type of a VARCHAR result column (MYSQL_TYPE_VAR_STRING).
inline constexpr std::uint8_t column_type_var_string = 0xFD;

// A client command as it appears on the wire: the command byte, then its argument.
Bytes command_packet(std::uint8_t command, std::string_view argument = "");

struct GreetingFields {
  std::uint8_t protocol_version = 10;
  std::string version = "8.0.36";
  std::uint32_t connection_id = 1;
  // 20 bytes by default; the first 8 travel in part 1, the rest in part 2 (with a NUL).
  Bytes nonce = bytes_of("abcdefghijklmnopqrst");
  std::uint32_t capabilities = default_server_capabilities;
  std::uint8_t charset = 45;
  std::uint16_t status_flags = status_autocommit;
  // Sent only when the capabilities carry CLIENT_PLUGIN_AUTH.
  std::optional<std::string> plugin_name = "mysql_native_password";
  // The announced length of the authentication data; by default what the nonce fills.
  std::optional<std::uint8_t> auth_data_length{};
};

// HandshakeV10.
Bytes greeting(const GreetingFields& fields = {});

struct OkFields {
  std::uint64_t affected_rows = 0;
  std::uint64_t last_insert_id = 0;
  std::uint16_t status_flags = status_autocommit;
  std::uint16_t warnings = 0;
  std::string info{};
};

// OK packet (header 0x00) in its protocol-41 form.
Bytes ok_packet(const OkFields& fields = {});

// ERR packet: 0xFF, the code, "#", the five-character state, the message.
Bytes err_packet(std::uint16_t code, std::string_view state, std::string_view message);

// EOF packet: 0xFE, warnings, status flags.
Bytes eof_packet(std::uint16_t status_flags = status_autocommit, std::uint16_t warnings = 0);

// The first packet of a result set: the number of columns.
Bytes column_count_packet(std::uint64_t count);

struct ColumnFields {
  std::string catalog = "def";
  std::string schema{};
  std::string table{};
  std::string org_table{};
  std::string name = "c";
  std::string org_name{};
  std::uint16_t character_set = 45;
  std::uint32_t column_length = 255;
  std::uint8_t type = column_type_var_string;
  std::uint16_t flags = 0;
  std::uint8_t decimals = 0;
};

// ColumnDefinition41.
Bytes column_definition(const ColumnFields& fields = {});

// A text row: each value a length-encoded string, a missing value NULL (0xFB).
Bytes text_row(const std::vector<std::optional<std::string>>& values);

// AuthSwitchRequest: 0xFE, the method name and a NUL, then the method's data.
Bytes auth_switch_request(std::string_view plugin_name, ByteView data);

// AuthMoreData: 0x01, then the data (for caching_sha2_password: 0x03 fast path done, 0x04
// full authentication needed, or a PEM public key).
Bytes auth_more_data(ByteView data);

// LOCAL INFILE request: 0xFB, then the file name.
Bytes local_infile_request(std::string_view file_name);

}  // namespace quillpost::test
