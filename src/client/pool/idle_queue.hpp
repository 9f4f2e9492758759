// The pool's idle connections, first in first out, with the replies each one still owes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "client/packet/server_connection.hpp"
#include "client/pool/ring_queue.hpp"

namespace quillpost::client {

// A command whose reply an idle connection has not read yet. The pool writes commands and
// goes on, and the connection's next borrow reads the replies, by which time they have
// usually arrived; nothing else is written on the connection before that.
enum class OwedReply : std::uint8_t {
  // COM_RESET_CONNECTION written on return.
  Reset,
  // A command written right behind the reset that gives back what a fresh login has
  // (SET ROLE, COM_INIT_DB).
  Restore,
  // COM_PING written ahead of the borrow that will take the connection.
  Ping,
};

// The replies owed, oldest first: a ping, or a reset and at most two restoring commands.
class OwedReplies {
 public:
  static constexpr std::size_t capacity = 3;

  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }
  OwedReply front() const { return replies_[begin_]; }
  // Whether the first reply owed is of this kind.
  bool front_is(OwedReply reply) const { return !empty() && front() == reply; }
  // Room for `capacity` in all; the pool never writes more before reading.
  void push_back(OwedReply reply) { replies_[end_++] = reply; }
  OwedReply pop_front() {
    const OwedReply reply = replies_[begin_++];
    if (empty()) clear();
    return reply;
  }
  void clear() { begin_ = end_ = 0; }

 private:
  std::array<OwedReply, capacity> replies_{};
  std::uint8_t begin_ = 0;
  std::uint8_t end_ = 0;
};

struct IdleConnection {
  std::unique_ptr<ServerConnection> connection;
  OwedReplies owed;
  // When the owed commands were written.
  std::chrono::steady_clock::time_point written_at{};
  // The latest moment at which the first owed reply was known not to have arrived yet (at
  // first its writing): it arrived later, so a ping ahead's reply is at most this old. A
  // relay that watches the socket while it waits for a statement moves it on.
  std::chrono::steady_clock::time_point unanswered_at{};
  // A ping ahead was asked for while the replies owed (a reset's, a restore's) were still on
  // their way: it goes out as soon as a watch sees the first of them in.
  bool ping_wanted = false;
  // A watch saw the owed ping's reply arrive; watching the socket tells nothing more.
  bool reply_seen = false;
};

using IdleQueue = RingQueue<IdleConnection>;

}  // namespace quillpost::client
