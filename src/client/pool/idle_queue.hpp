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
  // When the owed command was written.
  std::chrono::steady_clock::time_point written_at{};
  // The latest moment at which the owed reply was known not to have arrived yet (at first
  // its writing): it arrived later, so a ping ahead's reply is at most this old. A relay that
  // watches the socket while it waits for a statement moves it on.
  std::chrono::steady_clock::time_point unanswered_at{};
  // A ping ahead was asked for while the reset's reply was still on its way: it goes out as
  // soon as a watch sees that reply in.
  bool ping_wanted = false;
  // A watch saw the owed reply arrive; watching the socket tells nothing more.
  bool reply_seen = false;
};

using IdleQueue = RingQueue<IdleConnection>;

}  // namespace quillpost::client
