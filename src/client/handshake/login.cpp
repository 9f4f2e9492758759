// The two ways into the authentication exchange: the login that answers the greeting with
// HandshakeResponse41, and COM_CHANGE_USER on a connection already logged in.
#include "client/packet/server_connection.hpp"

#include "client/common/capability_flags.hpp"
#include "client/common/command_bytes.hpp"
#include "client/handshake/capabilities.hpp"
#include "client/handshake/change_user.hpp"
#include "client/handshake/connection_attributes.hpp"
#include "client/handshake/greeting.hpp"
#include "client/handshake/handshake_response.hpp"
#include "client/handshake/scramble.hpp"
#include "client/handshake/version.hpp"

namespace quillpost::client {

Result<void> ServerConnection::login() {
  auto packet = receive_packet();
  if (!packet) return fail(std::move(packet.error()));
  auto greeting = parse_greeting(*packet);
  if (!greeting) return fail(std::move(greeting.error()));

  // TLS is for TCP: a Unix-domain socket never leaves the machine, and the server counts it
  // as secure transport.
  const bool wants_tls =
      options_.ssl_mode != SslMode::Disabled && stream_.kind() == StreamKind::Tcp;
  // Nothing more is written to a server that does not offer TLS: no credential goes out in
  // clear, whatever sits between the two.
  if (wants_tls && !(greeting->capabilities & CLIENT_SSL))
    return fail(DriverError::tls_not_offered());
  const std::uint32_t requested = client_capabilities(options_) | (wants_tls ? CLIENT_SSL : 0);
  capabilities_ = requested & greeting->capabilities;
  status_flags_ = greeting->status_flags;
  connection_id_ = greeting->connection_id;
  server_charset_ = greeting->charset;
  server_version_ = greeting->server_version;
  mariadb_version_ = greeting->mariadb_version;
  nonce_ = std::move(greeting->nonce);
  auth_plugin_ = initial_auth_plugin(*greeting);

  const Bytes auth_data = initial_auth_data(auth_plugin_, options_.password, nonce_);
  const Bytes attributes = encode_connection_attributes(options_.program_name);
  HandshakeResponse response;
  response.negotiated_capabilities = capabilities_;
  response.collation = collation_for(server_version_);
  response.user = &options_.user;
  response.auth_data = auth_data;
  response.db_name = &options_.db_name;
  response.auth_plugin_name = auth_plugin_.name;
  response.connection_attributes = attributes;
  if (wants_tls) {
    if (auto started = start_tls(response); !started) return started;
  }
  if (auto sent = send_packet(build_handshake_response(response)); !sent) return sent;

  if (auto authenticated = continue_authentication(false); !authenticated) return authenticated;
  if (capabilities_ & CLIENT_COMPRESS) stream_.enable_compression();
  return {};
}

Result<void> ServerConnection::start_tls(const HandshakeResponse& response) {
  if (auto sent = send_packet(build_ssl_request(response)); !sent) return sent;
  if (!tls_context_) {
    auto context = TlsContext::create(options_);
    if (!context) return fail(std::move(context.error()));
    tls_context_ = std::move(*context);
  }
  return stream_.start_tls(*tls_context_, options_.host);
}

Result<void> ServerConnection::change_user() {
  // No new greeting precedes this command, so login() must already have filled the method and
  // nonce. An empty nonce with the old method fails here, before anything is sent.
  auto auth_data = auth_switch_response(auth_plugin_, options_.password, nonce_);
  if (!auth_data) return fail(std::move(auth_data.error()));
  // The options add no connection attributes, and the login's own are not sent again.
  const std::uint8_t no_attributes[] = {0x00};

  ChangeUser request;
  request.user = &options_.user;
  request.auth_data = *auth_data;
  request.db_name = &options_.db_name;
  // The MariaDB version counts only when the plain reading found none; with neither, collation_for
  // falls back to utf8_general_ci.
  request.collation = collation_for(server_version_ ? server_version_ : mariadb_version_);
  request.auth_plugin_name = auth_plugin_.name;
  request.connection_attributes = no_attributes;
  request.capabilities = capabilities_;
  if (auto sent = send_command(COM_CHANGE_USER, build_change_user(request)); !sent) return sent;
  return continue_authentication(false);
}

}  // namespace quillpost::client
