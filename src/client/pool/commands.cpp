/*
 * Writes the health check and the session reset on a connection and reads their replies as
 * separate steps. It keeps no state of its own: the connection holds the stream and the status
 * flags. Replies arrive in the order of the commands, so each read needs the earlier replies taken
 * first.
 */
#include "client/pool/commands.hpp"

#include "client/common/command_bytes.hpp"
#include "client/common/server_version.hpp"

namespace quillpost::client {

namespace {

// COM_RESET_CONNECTION exists from these versions on.
constexpr ServerVersion mysql_reset_connection_since{5, 7, 4};
constexpr ServerVersion mariadb_reset_connection_since{10, 2, 7};

}  // namespace

Result<void> ping(ServerConnection& connection) {
  if (auto sent = send_ping(connection); !sent) return sent;
  return read_ping_reply(connection);
}

Result<void> send_ping(ServerConnection& connection) {
  return connection.send_command(COM_PING, {});
}

Result<void> read_ping_reply(ServerConnection& connection) {
  // Any answer but an ERR packet shows the connection alive.
  if (auto reply = connection.receive_packet(); !reply) return fail(std::move(reply.error()));
  // The payload is dropped unparsed, so no status flags are taken from it here.
  return {};
}

bool has_reset_connection(const ServerConnection& connection) {
  const auto& mysql = connection.server_version();
  const auto& mariadb = connection.mariadb_version();
  // An absent version counts as too old: MySQL 5.7.3 without a MariaDB version gives false,
  // MariaDB 10.2.7 gives true.
  return (mysql && *mysql >= mysql_reset_connection_since) ||
         (mariadb && *mariadb >= mariadb_reset_connection_since);
}

Result<void> send_reset_connection(ServerConnection& connection) {
  return connection.send_command(COM_RESET_CONNECTION, {});
}

Result<void> queue_reset_connection(ServerConnection& connection) {
  return connection.queue_command(COM_RESET_CONNECTION, {});
}

// Call this only when no command was written behind the reset, since the fallback sends a new
// command and reads its reply next.
Result<void> read_reset_connection_reply(ServerConnection& connection) {
  auto read_ok = [&]() -> Result<void> {
    auto reply = connection.receive_packet();
    if (!reply) return fail(std::move(reply.error()));
    if (auto ok = connection.receive_ok(*reply); !ok) return fail(std::move(ok.error()));
    return {};
  };
  auto result = read_ok();
  // A server that refuses the command may still accept a fresh login on the connection.
  if (!result && result.error().is_server_error()) return connection.change_user();
  // Success, or a failure other than a server refusal, which is returned without trying a login.
  return result;
}

}  // namespace quillpost::client
