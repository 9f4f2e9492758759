// What COM_RESET_CONNECTION keeps and a fresh login does not have: the role chosen by SET
// ROLE and the database chosen by USE. The pool gives them back with commands written right
// behind the reset, whose replies the connection's next borrow reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/error/client_error.hpp"
#include "client/packet/server_connection.hpp"

namespace quillpost::client {

// What a fresh login of the pool's account starts with, as far as the reset does not give
// it back: the account's default role, or none.
struct FreshSession {
  std::optional<std::string> role;
};

// Reads it on a connection that has run nothing since its login: SELECT CURRENT_ROLE().
Result<FreshSession> learn_fresh_session(ServerConnection& connection);

// Whether the restore by statements serves this server: MariaDB's SET ROLE and
// CURRENT_ROLE() (MySQL's roles are lists with a syntax of their own).
bool restores_roles(const ServerConnection& connection);

// "SET ROLE NONE", or SET ROLE with the name quoted as an identifier.
std::string set_role_statement(const std::optional<std::string>& role);

// The commands that give the session back, without waiting for their replies: SET ROLE
// (COM_QUERY) and COM_INIT_DB.
Result<void> send_set_role(ServerConnection& connection, const FreshSession& fresh);
Result<void> send_init_db(ServerConnection& connection, std::string_view database);
// The same, queued behind the commands before them (ServerConnection::queue_command).
Result<void> queue_set_role(ServerConnection& connection, const FreshSession& fresh);
Result<void> queue_init_db(ServerConnection& connection, std::string_view database);
// The reply of one of them, or of the COM_RESET_CONNECTION written before them: an OK
// packet. The replies come in the order of the commands.
Result<void> read_restore_reply(ServerConnection& connection);

}  // namespace quillpost::client
