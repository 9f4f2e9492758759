// The server's greeting (HandshakeV10) and the client's answer (HandshakeResponse41).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"
#include "client/options/connection_options.hpp"
#include "client/packet/server_connection.hpp"

namespace quillpost::client {

inline constexpr std::size_t nonce_length = 20;
inline constexpr std::uint32_t max_packet_size_announced = 16777216;
inline constexpr std::uint8_t collation_utf8mb4_general_ci = 45;
inline constexpr std::uint8_t collation_utf8_general_ci = 33;

struct Greeting {
  std::uint8_t protocol_version = 0;
  std::string version_text;  // as sent, lossy UTF-8
  std::uint32_t connection_id = 0;
  std::uint32_t capabilities = 0;  // lower and upper 16 bits combined
  std::uint8_t charset = 0;
  std::uint16_t status_flags = 0;
  Bytes nonce;  // the authentication data parts, cut or zero-padded to 20 bytes
  std::optional<Bytes> auth_plugin_name;  // only with CLIENT_PLUGIN_AUTH, one trailing NUL removed
  std::optional<ServerVersion> server_version;   // "^(\d{1,2})\.(\d{1,2})\.(\d{1,3})(.*)"
  std::optional<ServerVersion> mariadb_version;  // "^5.5.5-(\d{1,2})\.(\d{1,2})\.(\d{1,3})-MariaDB"
};

// Parses a greeting packet (not an ERR packet) and makes the two checks (protocol version
// 10, CLIENT_PROTOCOL_41), then validates its status flags like an OK packet's.
Result<Greeting> parse_greeting(ByteView packet);

std::optional<ServerVersion> parse_mysql_version(std::string_view text);
std::optional<ServerVersion> parse_mariadb_version(std::string_view text);

// 45 when the server version is 5.5.3 or later, else 33 (also when absent).
std::uint8_t collation_for(const std::optional<ServerVersion>& server_version);

// The flags this client asks for, given the options.
std::uint32_t client_capabilities(const ConnectionOptions& options);

// The method recognised from its name (one trailing NUL ignored).
AuthPlugin auth_plugin_from_name(ByteView name);
// caching_sha2_password when the greeting names it, mysql_native_password otherwise.
AuthPlugin initial_auth_plugin(const Greeting& greeting);

struct HandshakeResponse {
  std::uint32_t negotiated_capabilities = 0;
  std::uint8_t collation = 0;
  const std::optional<std::string>* user = nullptr;
  ByteView auth_data;
  const std::optional<std::string>* db_name = nullptr;
  std::string_view auth_plugin_name;
  ByteView connection_attributes;  // already encoded (length-prefixed as a whole)
};

// HandshakeResponse41 payload in the protocol's field order.
Bytes build_handshake_response(const HandshakeResponse& response);

// COM_CHANGE_USER payload (without the command byte).
struct ChangeUser {
  const std::optional<std::string>* user = nullptr;
  ByteView auth_data;
  const std::optional<std::string>* db_name = nullptr;
  std::uint8_t collation = 0;
  std::string_view auth_plugin_name;
  ByteView connection_attributes;
  std::uint32_t capabilities = 0;
};
Bytes build_change_user(const ChangeUser& change_user);

// The six connection attributes, encoded with their total length in front.
Bytes encode_connection_attributes();
// Records the program's first argument for the "program_name" attribute.
void set_program_name(std::string_view first_argument);

}  // namespace quillpost::client
