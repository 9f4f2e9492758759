// The commands the pool sends on a connection: ping, reset, change user, quit.
#include "client/common/command_bytes.hpp"
#include "client/handshake/change_user.hpp"
#include "client/handshake/scramble.hpp"
#include "client/handshake/version.hpp"
#include "client/packet/server_connection.hpp"

namespace quillpost::client {

namespace {

// COM_RESET_CONNECTION exists from these versions on.
constexpr ServerVersion mysql_reset_connection_since{5, 7, 4};
constexpr ServerVersion mariadb_reset_connection_since{10, 2, 7};

}  // namespace

Result<void> ServerConnection::ping() {
  if (auto sent = send_ping(); !sent) return sent;
  return read_ping_reply();
}

Result<void> ServerConnection::send_ping() {
  return send_command(COM_PING, {});
}

Result<void> ServerConnection::read_ping_reply() {
  // Any answer but an ERR packet shows the connection alive.
  if (auto reply = receive_packet(); !reply) return fail(std::move(reply.error()));
  return {};
}

bool ServerConnection::has_reset_connection() const {
  return (server_version_ && *server_version_ >= mysql_reset_connection_since) ||
         (mariadb_version_ && *mariadb_version_ >= mariadb_reset_connection_since);
}

Result<void> ServerConnection::reset() {
  if (!has_reset_connection()) return change_user();
  if (auto sent = send_reset_connection(); !sent) return sent;
  return read_reset_connection_reply();
}

Result<void> ServerConnection::send_reset_connection() {
  return send_command(COM_RESET_CONNECTION, {});
}

Result<void> ServerConnection::read_reset_connection_reply() {
  auto read_ok = [&]() -> Result<void> {
    auto reply = receive_packet();
    if (!reply) return fail(std::move(reply.error()));
    if (auto ok = receive_ok(*reply); !ok) return fail(std::move(ok.error()));
    return {};
  };
  auto result = read_ok();
  // A server that refuses the command may still accept a fresh login on the connection.
  if (!result && result.error().is_server_error()) return change_user();
  return result;
}

Result<void> ServerConnection::change_user() {
  auto auth_data = auth_switch_response(auth_plugin_, options_.password, nonce_);
  if (!auth_data) return fail(std::move(auth_data.error()));
  // The options add no connection attributes, and the login's own are not sent again.
  const std::uint8_t no_attributes[] = {0x00};

  ChangeUser request;
  request.user = &options_.user;
  request.auth_data = *auth_data;
  request.db_name = &options_.db_name;
  request.collation = collation_for(server_version_ ? server_version_ : mariadb_version_);
  request.auth_plugin_name = auth_plugin_.name;
  request.connection_attributes = no_attributes;
  request.capabilities = capabilities_;
  if (auto sent = send_command(COM_CHANGE_USER, build_change_user(request)); !sent) return sent;
  return continue_authentication(false);
}

void ServerConnection::quit() {
  if (!stream_.is_open()) return;
  // No reply is awaited and nothing can be done about a failure: the socket closes anyway.
  (void)send_command(COM_QUIT, {});
  stream_.close();
}

}  // namespace quillpost::client
