// The server's greeting (HandshakeV10) and the authentication method it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "client/common/auth_plugin.hpp"
#include "client/common/bytes.hpp"
#include "client/common/server_version.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

inline constexpr std::size_t nonce_length = 20;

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
// 10, CLIENT_PROTOCOL_41), then validates its status flags like an OK packet's from the
// server its version text names (SERVER_STATUS_ANSI_QUOTES only from MariaDB).
Result<Greeting> parse_greeting(ByteView packet);

// The method recognised from its name (one trailing NUL ignored).
AuthPlugin auth_plugin_from_name(ByteView name);
// caching_sha2_password when the greeting names it, mysql_native_password otherwise.
AuthPlugin initial_auth_plugin(const Greeting& greeting);

}  // namespace quillpost::client
