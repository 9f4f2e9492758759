// The pool's idle connections, first in first out, with the reply each one still owes.
#pragma once

#include <chrono>
#include <memory>

#include "client/packet/server_connection.hpp"
#include "client/pool/ring_queue.hpp"

namespace quillpost::client {

// The command whose reply an idle connection has not read yet. The pool writes a command
// and goes on, and the connection's next borrow reads the reply, by which time it has
// usually arrived; nothing else is written on the connection before that.
enum class OwedReply {
  None,
  // COM_RESET_CONNECTION written on return.
  Reset,
  // COM_PING written ahead of the borrow that will take the connection.
  Ping,
};

struct IdleConnection {
  std::unique_ptr<ServerConnection> connection;
  OwedReply owed = OwedReply::None;
  // When the owed command was written (for a ping ahead: whether it is still fresh).
  std::chrono::steady_clock::time_point written_at{};
};

using IdleQueue = RingQueue<IdleConnection>;

}  // namespace quillpost::client
