/*
 * Parses the server's first packet and picks the authentication method to start with.
 * parse_greeting reads the fields strictly in wire order, joins the two parts of the nonce, and
 * checks protocol version, capabilities and status flags only once everything has been read.
 * auth_plugin_from_name maps a method name to its enum value, for the greeting as well as for
 * later switch requests. initial_auth_plugin then decides whether the method named by the greeting
 * is used at once.
 */
#include "client/handshake/greeting.hpp"

#include <algorithm>

#include "client/common/capability_flags.hpp"
#include "client/common/utf8.hpp"
#include "client/handshake/version.hpp"
#include "client/packet/ok_packet.hpp"

namespace quillpost::client {

namespace {

constexpr std::uint8_t supported_protocol_version = 10;
constexpr std::size_t auth_data_part1_length = 8;
constexpr std::size_t filler_length = 1;
constexpr std::size_t reserved_length = 10;
// The second part of the authentication data: the announced total minus the first part
// when the announcement is plausible, otherwise the 13 bytes every server sends.
constexpr std::size_t auth_data_part2_default = 13;
constexpr std::uint8_t auth_data_length_min = 22;
constexpr std::uint8_t auth_data_length_max = 135;

std::unexpected<ClientError> not_enough_data() {
  return fail(IoError::from_message(IoMessage::NotEnoughData));
}

// An announced 22 gives 14 and 135 gives 127. A value outside the range, such as 0, gives 13; so
// does 21, which is the usual 8 + 13.
std::size_t auth_data_part2_length(std::uint8_t announced) {
  if (announced >= auth_data_length_min && announced <= auth_data_length_max)
    return announced - auth_data_part1_length;
  return auth_data_part2_default;
}

ByteView without_trailing_nul(ByteView bytes) {
  if (!bytes.empty() && bytes.back() == 0) return bytes.first(bytes.size() - 1);
  return bytes;
}

}  // namespace

Result<Greeting> parse_greeting(ByteView packet) {
  ByteReader reader(packet);
  Greeting greeting;

  auto protocol_version = reader.read_u8();
  if (!protocol_version) return not_enough_data();
  greeting.protocol_version = *protocol_version;
  auto version_text = reader.read_null_terminated();
  if (!version_text) return fail(IoError::from_message(IoMessage::NoNullTerminator));
  greeting.version_text = utf8_lossy(*version_text);

  auto connection_id = reader.read_u32();
  auto auth_data_part1 = reader.read_bytes(auth_data_part1_length);
  auto filler = reader.read_bytes(filler_length);
  auto capabilities_lower = reader.read_u16();
  auto charset = reader.read_u8();
  auto status_flags = reader.read_u16();
  auto capabilities_upper = reader.read_u16();
  auto auth_data_length = reader.read_u8();
  auto reserved = reader.read_bytes(reserved_length);
  // These nine reads cover 31 bytes and are checked together, before any of the results is
  // dereferenced.
  if (!connection_id || !auth_data_part1 || !filler || !capabilities_lower || !charset ||
      !status_flags || !capabilities_upper || !auth_data_length || !reserved)
    return not_enough_data();
  greeting.connection_id = *connection_id;
  // The flags arrive as two halves that are not adjacent: lower 0xF7FF and upper 0x0008 combine to
  // 0x0008F7FF.
  greeting.capabilities = *capabilities_lower | (std::uint32_t{*capabilities_upper} << 16);
  greeting.charset = *charset;
  greeting.status_flags = *status_flags;

  // The usual 8 + 13 bytes make 21 and are cut to 20. Without the second part, the 8 bytes are
  // padded with zeros to the same length. A longer second part is still read in full, so that the
  // method name after it starts at the right place.
  Bytes nonce(auth_data_part1->begin(), auth_data_part1->end());
  if (*capabilities_lower & CLIENT_SECURE_CONNECTION) {
    auto part2 = reader.read_bytes(auth_data_part2_length(*auth_data_length));
    if (!part2) return not_enough_data();
    append_bytes(nonce, *part2);
  }
  // Exactly 20 bytes: this drops the NUL that ends the second part.
  nonce.resize(nonce_length, 0);
  greeting.nonce = std::move(nonce);

  if (greeting.capabilities & CLIENT_PLUGIN_AUTH) {
    // The name runs to the end of the packet, and its closing NUL is optional here.
    ByteView name = without_trailing_nul(reader.rest());
    greeting.auth_plugin_name = Bytes(name.begin(), name.end());
  }

  // This check waits until the fields are read, so a truncated greeting of another protocol
  // version reports missing data and not the version.
  if (greeting.protocol_version != supported_protocol_version)
    return fail(DriverError::unsupported_protocol(greeting.protocol_version));
  if (!(greeting.capabilities & CLIENT_PROTOCOL_41))
    return fail(DriverError::protocol41_required());

  // The MariaDB version has to be parsed before the status check below, which depends on it for
  // the set of allowed bits.
  greeting.server_version = parse_mysql_version(greeting.version_text);
  greeting.mariadb_version = parse_mariadb_version(greeting.version_text);
  // The bits allowed are those of the server this very greeting names.
  const std::uint16_t unknown_bits = unknown_status_bits(greeting.mariadb_version);
  if (auto checked = check_status_flags(greeting.status_flags, unknown_bits); !checked)
    return fail(checked.error());
  return greeting;
}

AuthPlugin auth_plugin_from_name(ByteView name) {
  struct Known {
    std::string_view name;
    AuthMethod method;
  };
  static constexpr Known known[] = {
      {"mysql_old_password", AuthMethod::OldPassword},
      {"mysql_clear_password", AuthMethod::ClearPassword},
      {"mysql_native_password", AuthMethod::NativePassword},
      {"caching_sha2_password", AuthMethod::CachingSha2},
  };
  // The comparison is exact and case-sensitive. An unmatched name is kept, with invalid UTF-8
  // replaced, so that the later refusal can quote it.
  const std::string_view text = as_text(without_trailing_nul(name));
  for (const auto& entry : known) {
    if (text == entry.name) return AuthPlugin{entry.method, std::string(entry.name)};
  }
  return AuthPlugin{AuthMethod::Unknown, utf8_lossy(text)};
}

// Only caching_sha2_password is taken up directly from the greeting. A greeting that names
// mysql_clear_password, for instance, does not select it; that method has to come through a
// switch, where perform_switch checks the options.
AuthPlugin initial_auth_plugin(const Greeting& greeting) {
  if (greeting.auth_plugin_name) {
    AuthPlugin named = auth_plugin_from_name(*greeting.auth_plugin_name);
    if (named.method == AuthMethod::CachingSha2) return named;
  }
  // Every other server gets the SHA-1 scramble first and asks for a switch if it wants one.
  return AuthPlugin{};
}

}  // namespace quillpost::client
