// The commands the pool sends on a connection between its borrows: the health check
// (COM_PING) and the reset (COM_RESET_CONNECTION). Each comes in two halves, so that the pool
// can write a command and read its reply at the connection's next borrow.
#pragma once

#include "client/error/client_error.hpp"
#include "client/packet/server_connection.hpp"

namespace quillpost::client {

// COM_PING and its reply; any answer but an ERR packet shows the connection alive.
Result<void> ping(ServerConnection& connection);
Result<void> send_ping(ServerConnection& connection);
Result<void> read_ping_reply(ServerConnection& connection);

// Whether the server version has COM_RESET_CONNECTION (else the pool resets a connection
// with ServerConnection::change_user).
bool has_reset_connection(const ServerConnection& connection);
// The two halves of COM_RESET_CONNECTION. The reply's ERR packet (a server refusing the
// command) falls back to COM_CHANGE_USER; any other failure is the reset's error.
Result<void> send_reset_connection(ServerConnection& connection);
// The same queued behind the commands before it (ServerConnection::queue_command), for a
// caller that reads its reply, an OK packet, with read_restore_reply().
Result<void> queue_reset_connection(ServerConnection& connection);
Result<void> read_reset_connection_reply(ServerConnection& connection);

}  // namespace quillpost::client
