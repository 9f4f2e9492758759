#include "client/pool/pipelining.hpp"

#include "client/common/bytes.hpp"
#include "client/common/command_bytes.hpp"
#include "client/pool/commands.hpp"
#include "client/pool/session_restore.hpp"

namespace quillpost::client {

namespace {

// One OK packet for a command written earlier, by the deadline.
bool read_ok_until(ServerConnection& connection, Deadline deadline) {
  return connection.stream().input_by(deadline) && read_restore_reply(connection).has_value();
}

}  // namespace

bool resets_without_login(const ServerConnection& connection) {
  return !connection.reset_on_return() || has_reset_connection(connection);
}

bool probe_pipelining(ServerConnection& connection) {
  const Deadline deadline = std::chrono::steady_clock::now() + pipelining_probe_limit;
  // Also a reply that has begun and then stalls counts as a stall.
  connection.stream().limit_receives_until(deadline);
  const bool answered = connection.queue_command(COM_QUERY, as_bytes("DO 1")) &&
                        queue_reset_connection(connection) &&
                        connection.stream().flush_available() &&
                        read_ok_until(connection, deadline) && read_ok_until(connection, deadline);
  connection.stream().limit_receives_until(std::nullopt);
  if (!answered) connection.mark_broken();
  return answered;
}

}  // namespace quillpost::client
