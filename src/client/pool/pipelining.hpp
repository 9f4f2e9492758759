// Statements written behind unread replies on one connection: whether the connection's reset
// can be written that way, and the probe that shows whether the server, or a proxy in front
// of it, answers commands written so. (ConnectionPool::queue_statement queues a statement
// with its reset.)
#pragma once

#include <chrono>

#include "client/error/client_error.hpp"
#include "client/packet/server_connection.hpp"

namespace quillpost::client {

// Whether a reset written behind a statement serves this connection: it resets with
// COM_RESET_CONNECTION, or not at all. COM_CHANGE_USER is an exchange of its own, whose
// replies must be read before anything else is written.
bool resets_without_login(const ServerConnection& connection);

// How long the probe waits for both of its replies.
inline constexpr std::chrono::seconds pipelining_probe_limit{3};

// Writes `DO 1` and COM_RESET_CONNECTION together and reads both replies within the limit.
// False when the server closed the connection, answered only the first, answered otherwise
// than with two OK packets, or stalled: the connection is then marked broken, as its stream
// can no longer be trusted to line up with the commands.
bool probe_pipelining(ServerConnection& connection);

}  // namespace quillpost::client
