/*
 * Serialises the login answer and the shorter request that precedes TLS; both start with
 * append_head, so one HandshakeResponse gives the same first 32 bytes in each, and the flags there
 * must match the fields that follow.
 */
#include "client/handshake/handshake_response.hpp"

#include "client/common/capability_flags.hpp"
#include "client/handshake/wire_strings.hpp"

namespace quillpost::client {

namespace {

constexpr std::size_t filler_length = 23;
// These three describe what the response itself carries, whatever the server offered.
constexpr std::uint32_t flags_set_by_content =
    CLIENT_CONNECT_WITH_DB | CLIENT_PLUGIN_AUTH | CLIENT_CONNECT_ATTRS;

// An empty name still counts as present; only a null pointer or an empty optional does not.
bool has_db(const HandshakeResponse& response) {
  return response.db_name && response.db_name->has_value();
}

// The fixed-length head that the SSLRequest and the response share.
void append_head(const HandshakeResponse& response, Bytes& out) {
  std::uint32_t flags = response.negotiated_capabilities & ~flags_set_by_content;
  flags |= CLIENT_PLUGIN_AUTH | CLIENT_CONNECT_ATTRS;
  if (has_db(response)) flags |= CLIENT_CONNECT_WITH_DB;
  append_le(out, flags, 4);
  append_le(out, max_packet_size_announced, 4);
  out.push_back(response.collation);
  // 4 + 4 + 1 + 23 gives the 32 bytes.
  out.insert(out.end(), filler_length, 0);
}

}  // namespace

Bytes build_ssl_request(const HandshakeResponse& response) {
  Bytes out;
  append_head(response, out);
  return out;
}

Bytes build_handshake_response(const HandshakeResponse& response) {
  Bytes out;
  append_head(response, out);
  append_null_terminated(out, response.user ? optional_text(*response.user) : std::string_view{});
  // append_head leaves this flag as negotiated, so the flags sent and this argument agree.
  append_auth_data(out, response.auth_data,
                   response.negotiated_capabilities & CLIENT_SECURE_CONNECTION);
  // Same test as for the flag in append_head; if they differed, the server would misread the
  // method name as a database or the reverse.
  if (has_db(response)) append_null_terminated(out, **response.db_name);
  append_null_terminated(out, response.auth_plugin_name);
  append_bytes(out, response.connection_attributes);
  return out;
}

}  // namespace quillpost::client
