#include "main/relay_loop.hpp"

#include <span>
#include <utility>

#include "client/query/query_reply.hpp"
#include "main/pipeline/pipelined_relay.hpp"

namespace quillpost {

LoopEnd RelayLoop::run() {
  if (auto said = autocommit_notice_.check(pool_); !said) return said.error();
  if (const std::size_t depth = pool_.pipeline_depth(); depth > 1) {
    PipelinedRelay pipelined(socket_, pool_, notifier_, stop_, report_, autocommit_notice_, depth);
    if (auto end = pipelined.run()) return std::move(*end);
  }
  for (;;) {
    // Stop signals are caught only on a socket that outlives the relay, where nothing waiting
    // has left the queue: a datagram looked at ahead stays there for the next relay.
    if (stop_ != nullptr && stop_->requested() != 0) return StopRequested{stop_->requested()};
    in_burst_ = ahead_.has_value() || std::exchange(next_was_queued_, false);
    auto received = ahead_ ? take_ahead() : receive();
    if (!received) return ReceiveFailure{received.error()};
    if (!*received) {
      // The wait ended without a datagram: a stop, the watchdog's time, or counts to report.
      if (auto end = report_.warn_of_kernel_drops(notifier_.send_status_when_due())) {
        return std::move(*end);
      }
      continue;
    }
    if (auto end = handle(**received)) return std::move(*end);
  }
}

std::expected<std::optional<std::size_t>, int> RelayLoop::receive() {
  // Without a stop to watch for, a watchdog to keep or counts to report, one plain blocking
  // receive.
  std::span<std::uint8_t> buffer = buffers_[current_];
  const int status_due_ms = notifier_.status_due_in();
  if (stop_ == nullptr && !notifier_.watchdog_enabled() && status_due_ms < 0) {
    return socket_.receive(buffer);
  }
  // The sooner of the two, where a negative one is no limit.
  const int keep_alive_ms = notifier_.keep_alive();
  const int limit_ms = keep_alive_ms < 0 || (status_due_ms >= 0 && status_due_ms < keep_alive_ms)
                           ? status_due_ms
                           : keep_alive_ms;
  auto received = socket_.receive_or_wake(buffer, stop_ != nullptr ? stop_->wake_fd() : -1,
                                          limit_ms, receipt());
  current_queued_ = received && *received && socket_outlives_relay();
  return received;
}

std::expected<std::optional<std::size_t>, int> RelayLoop::take_ahead() {
  // A burst never reaches receive(), where the watchdog is otherwise kept.
  notifier_.keep_alive();
  current_ ^= 1;
  const std::expected<std::size_t, int> ahead = *std::exchange(ahead_, std::nullopt);
  if (!ahead) return std::unexpected(ahead.error());
  current_queued_ = socket_outlives_relay();
  return *ahead;
}

bool RelayLoop::receive_ahead() {
  auto received = socket_.receive_queued(buffers_[current_ ^ 1], receipt());
  if (received && !*received) return false;
  if (!received) {
    ahead_ = std::unexpected(received.error());
    return true;
  }
  ahead_ = **received;
  pool_.ping_ahead();
  return true;
}

bool RelayLoop::socket_outlives_relay() const {
  return stop_ != nullptr;
}

Receipt RelayLoop::receipt() const {
  return socket_outlives_relay() ? Receipt::Peek : Receipt::Take;
}

void RelayLoop::take_off_queue() {
  if (!std::exchange(current_queued_, false)) return;
  // Nothing else receives on the socket, so its head is the datagram in hand. A failure ends
  // the loop as a failed receive does, at the next datagram's turn.
  if (auto dropped = socket_.drop_head(); !dropped) ahead_ = std::unexpected(dropped.error());
}

void RelayLoop::await_reply(client::ServerConnection& connection) {
  client::PacketStream& stream = connection.stream();
  // Bytes taken from the socket already are not announced by it; the read parses them.
  if (stream.has_buffered_input()) return;
  // Without the health check, no ping can go ahead, and the next datagram can wait; after a
  // stop signal, no datagram is taken that the stop would then have to finish.
  bool watch_datagrams = pool_.pings_ahead() && (stop_ == nullptr || stop_->requested() == 0);
  // In a burst a direct receive almost always finds the next datagram; a wait first would
  // only cost a system call. One datagram ahead at most: a statement run a second time (on
  // another node) may already have one in hand from its first run. Where the datagram in
  // hand is still queued, a look ahead would only find it again.
  if (watch_datagrams && in_burst_ && !ahead_ && !current_queued_ && receive_ahead()) {
    watch_datagrams = false;
    // Taking the datagram and pinging its connection took a while, and the reply has often
    // come meanwhile: one read that does not wait then spares the wait.
    if (stream.readable_now()) return;
  }
  // Waiting before the first read spares a read that would almost always find nothing yet.
  for (;;) {
    // The next connection's reply, watched in the same wait, shows when it arrives: a ping
    // ahead's reply then counts from its arrival, and one that waits behind a reset's reply
    // goes out as soon as that reply is in.
    const int ahead = pool_.ping_ahead_socket();
    const ReadyForRelay ready =
        socket_.wait_for_reply(stream.native_handle(), watch_datagrams, ahead);
    if (ahead >= 0 && ready.looked) pool_.ping_ahead_watched(ahead, ready.ahead);
    if (ready.datagram) {
      // Left in the socket's queue: a stop that comes before its turn leaves it to the
      // relay that takes over the socket. Its connection's ping goes out all the same.
      pool_.ping_ahead();
      next_was_queued_ = true;
      watch_datagrams = false;
    }
    if (ready.reply) return;
  }
}

std::optional<LoopEnd> RelayLoop::handle(std::size_t length) {
  if (auto end = relay(length)) return end;
  // Finished without its statement written (not UTF-8, refused before it was sent): nothing
  // ran that a next relay could run again.
  take_off_queue();
  return std::nullopt;
}

std::optional<LoopEnd> RelayLoop::relay(std::size_t length) {
  auto text = report_.text_of(client::ByteView(buffers_[current_].data(), length));
  if (!text) return std::move(text.error());
  if (!*text) return std::nullopt;
  if (auto end = report_.echo(**text)) return end;
  return execute(**text, Attempt::First);
}

std::optional<LoopEnd> RelayLoop::execute(std::string_view text, Attempt attempt) {
  // Releasing the connection at the end of this function returns it to the pool, which
  // resets it there; the reply, if not read to its end, drains in its destructor first.
  auto connection = pool_.borrow();
  if (!connection) return LoopEnd(std::move(connection.error()));
  // With pool_min=0 the first login happens here.
  if (auto said = autocommit_notice_.check(pool_); !said) return said.error();

  // Until its statement is written, a datagram still queued is the next relay's as much as
  // this one's: a stop leaves it there, its echo to be printed once more.
  if (current_queued_ && stop_->requested() != 0) return StopRequested{stop_->requested()};
  auto sent = (*connection)->send_query(text);
  if (sent) {
    // Written: from now on the server may run it, so no later relay may find it queued.
    take_off_queue();
    await_reply(**connection);
  }
  auto reply = sent ? (*connection)->read_query_reply()
                    : client::Result<client::QueryReply>(std::unexpected(std::move(sent.error())));
  if (!reply) {
    // The node did not run the statement, so running it elsewhere cannot run it twice.
    // Once only: when the next node refuses too, the cluster itself cannot serve.
    if (attempt == Attempt::First && reply.error().is_node_not_ready()) {
      pool_.leave_node(std::move(*connection));
      return execute(text, Attempt::Replay);
    }
    return report_.refused(reply.error());
  }
  if (auto first = reply->finish_first_result(); !first) return report_.refused(first.error());
  reply->drain();
  return report_.counted(DatagramOutcome::Relayed);
}

}  // namespace quillpost
