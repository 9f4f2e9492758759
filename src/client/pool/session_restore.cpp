/*
 * Asks a newly logged-in connection for its current role, and writes the commands that later bring
 * back that role and a database. The learned FreshSession feeds set_role_statement(), whose text
 * is either sent or queued. Each command written leaves one reply, which read_restore_reply() has
 * to take in turn.
 */
#include "client/pool/session_restore.hpp"

#include "client/common/command_bytes.hpp"
#include "client/common/utf8.hpp"
#include "client/query/query_reply.hpp"

namespace quillpost::client {

Result<FreshSession> learn_fresh_session(ServerConnection& connection) {
  auto reply = connection.query("SELECT CURRENT_ROLE()");
  if (!reply) return fail(std::move(reply.error()));
  auto row = reply->next_row();
  if (!row) return fail(std::move(row.error()));
  FreshSession fresh;
  // A NULL value or an empty result leaves the role unset, which set_role_statement() later turns
  // into SET ROLE NONE.
  if (*row && (*row)->size() == 1 && (**row)[0]) {
    if (!is_valid_utf8(*(**row)[0])) return fail(DriverError::setup_failed());
    // Copied, since the row only views the received packet and drain() reads on past it.
    fresh.role = std::string(as_text(*(**row)[0]));
  }
  reply->drain();
  return fresh;
}

bool restores_roles(const ServerConnection& connection) {
  return connection.mariadb_version().has_value();
}

std::string set_role_statement(const std::optional<std::string>& role) {
  if (!role) return "SET ROLE NONE";
  std::string text = "SET ROLE `";
  // The role a`b gives SET ROLE `a``b`, so a backtick in the name cannot end it early.
  for (const char c : *role) {
    // Inside a quoted name the quote itself is written twice.
    if (c == '`') text.push_back('`');
    text.push_back(c);
  }
  text.push_back('`');
  return text;
}

Result<void> send_set_role(ServerConnection& connection, const FreshSession& fresh) {
  // Sent as a command of its own, not through query(): the pool's statement must not count
  // as one that needs the restore.
  return connection.send_command(COM_QUERY, as_bytes(set_role_statement(fresh.role)));
}

Result<void> send_init_db(ServerConnection& connection, std::string_view database) {
  return connection.send_command(COM_INIT_DB, as_bytes(database));
}

Result<void> queue_set_role(ServerConnection& connection, const FreshSession& fresh) {
  return connection.queue_command(COM_QUERY, as_bytes(set_role_statement(fresh.role)));
}

Result<void> queue_init_db(ServerConnection& connection, std::string_view database) {
  return connection.queue_command(COM_INIT_DB, as_bytes(database));
}

// Takes exactly one reply per call; after a failure, the replies behind it are still unread.
Result<void> read_restore_reply(ServerConnection& connection) {
  connection.stream().expect_reply_to_earlier_command();
  auto reply = connection.receive_packet();
  if (!reply) return fail(std::move(reply.error()));
  if (auto ok = connection.receive_ok(*reply); !ok) return fail(std::move(ok.error()));
  return {};
}

}  // namespace quillpost::client
