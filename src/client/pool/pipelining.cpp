#include "client/pool/pipelining.hpp"

#include "client/common/bytes.hpp"
#include "client/common/command_bytes.hpp"
#include "client/pool/commands.hpp"
#include "client/pool/session_restore.hpp"

namespace quillpost::client {

namespace {

// One OK packet for a command written earlier. A reply that has begun to arrive is read to
// its end without a limit, as every reply is.
bool read_ok_until(ServerConnection& connection, Deadline deadline) {
  return connection.stream().input_by(deadline) && read_restore_reply(connection).has_value();
}

}  // namespace

bool resets_without_login(const ServerConnection& connection) {
  return !connection.reset_on_return() || has_reset_connection(connection);
}

Result<bool> queue_statement(ServerConnection& connection, std::string_view text) {
  if (auto queued = connection.queue_query(text); !queued) return fail(std::move(queued.error()));
  if (!connection.reset_on_return()) return false;
  if (auto queued = connection.queue_command(COM_RESET_CONNECTION, {}); !queued)
    return fail(std::move(queued.error()));
  return true;
}

bool probe_pipelining(ServerConnection& connection) {
  const Deadline deadline = std::chrono::steady_clock::now() + pipelining_probe_limit;
  const bool answered = connection.queue_command(COM_QUERY, as_bytes("DO 1")) &&
                        connection.queue_command(COM_RESET_CONNECTION, {}) &&
                        connection.stream().flush_available() &&
                        read_ok_until(connection, deadline) && read_ok_until(connection, deadline);
  if (!answered) connection.mark_broken();
  return answered;
}

}  // namespace quillpost::client
