/*
 * Serialises the login answer by appending its fields in wire order, with the capability flags
 * worked out first because they tell the server which of the later fields to expect.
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

}  // namespace

Bytes build_handshake_response(const HandshakeResponse& response) {
  // A null pointer and an empty optional both mean no database, and this test also guards the
  // double dereference below.
  const bool has_db = response.db_name && response.db_name->has_value();
  // The content bits are cleared first so that a negotiated database bit cannot announce a name
  // that is not written.
  std::uint32_t flags = response.negotiated_capabilities & ~flags_set_by_content;
  flags |= CLIENT_PLUGIN_AUTH | CLIENT_CONNECT_ATTRS;
  if (has_db) flags |= CLIENT_CONNECT_WITH_DB;

  Bytes out;
  append_le(out, flags, 4);
  append_le(out, max_packet_size_announced, 4);
  out.push_back(response.collation);
  out.insert(out.end(), filler_length, 0);
  append_null_terminated(out, response.user ? optional_text(*response.user) : std::string_view{});
  append_auth_data(out, response.auth_data,
                   response.negotiated_capabilities & CLIENT_SECURE_CONNECTION);
  if (has_db) append_null_terminated(out, **response.db_name);
  append_null_terminated(out, response.auth_plugin_name);
  append_bytes(out, response.connection_attributes);
  return out;
}

}  // namespace quillpost::client
