// Statements written behind unread replies on one connection: a datagram's statement with the
// reset that follows it, and the probe that shows whether the server, or a proxy in front of
// it, answers commands written that way.
#pragma once

#include <chrono>
#include <string_view>

#include "client/error/client_error.hpp"
#include "client/packet/server_connection.hpp"

namespace quillpost::client {

// Whether a reset written behind a statement serves this connection: it resets with
// COM_RESET_CONNECTION, or not at all. COM_CHANGE_USER is an exchange of its own, whose
// replies must be read before anything else is written.
bool resets_without_login(const ServerConnection& connection);

// Queues COM_QUERY and, when the connection resets on return, COM_RESET_CONNECTION behind it;
// nothing is written yet. Returns whether the reset was queued. Its reply is read with
// read_restore_reply() after the statement's.
Result<bool> queue_statement(ServerConnection& connection, std::string_view text);

// How long the probe waits for both of its replies.
inline constexpr std::chrono::seconds pipelining_probe_limit{3};

// Writes `DO 1` and COM_RESET_CONNECTION together and reads both replies within the limit.
// False when the server closed the connection, answered only the first, answered otherwise
// than with two OK packets, or stalled: the connection is then marked broken, as its stream
// can no longer be trusted to line up with the commands.
bool probe_pipelining(ServerConnection& connection);

}  // namespace quillpost::client
