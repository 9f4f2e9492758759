#include "client/pool/pipelining.hpp"

#include "client/common/bytes.hpp"
#include "client/common/command_bytes.hpp"
#include "client/pool/commands.hpp"
#include "client/pool/session_restore.hpp"

namespace quillpost::client {

bool resets_without_login(const ServerConnection& connection) {
  return !connection.reset_on_return() || has_reset_connection(connection);
}

bool probe_pipelining(ServerConnection& connection) {
  const Deadline deadline = std::chrono::steady_clock::now() + pipelining_probe_limit;
  // Every read waits until the deadline at most, so a reply that has begun and then stalls
  // counts as a stall too. The two commands are a few bytes that a new socket always takes.
  connection.stream().limit_receives_until(deadline);
  const bool answered = connection.queue_command(COM_QUERY, as_bytes("DO 1")) &&
                        queue_reset_connection(connection) &&
                        connection.stream().flush_available() && read_restore_reply(connection) &&
                        read_restore_reply(connection);
  connection.stream().limit_receives_until(std::nullopt);
  if (!answered) connection.mark_broken();
  return answered;
}

}  // namespace quillpost::client
