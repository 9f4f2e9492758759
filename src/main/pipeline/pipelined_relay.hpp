// The relay with several datagrams' statements in flight on one server connection.
//
// A server far away costs a round trip per statement when each reply is read before the next
// statement is written. Here the statements of up to `depth` datagrams are written one behind
// the other, each with its reset, and their replies are read in the same order: the server
// runs them one after the other on that session, as it would have one at a time. What the
// relay prints is what it prints one at a time, line for line: each datagram's echo and its
// error line come when its reply is handled.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "client/error/client_error.hpp"
#include "client/pool/connection_pool.hpp"
#include "main/autocommit_notice.hpp"
#include "main/datagram_report.hpp"
#include "main/loop_end.hpp"
#include "main/service/service_notifier.hpp"
#include "main/service/stop_signals.hpp"
#include "main/udp_socket.hpp"

namespace quillpost {

// The one line that says the server, or a proxy in front of it, did not answer the probe.
inline constexpr std::string_view pipelining_off_text =
    "pipelining is off: the server did not answer two commands written together, so "
    "statements run one at a time";

class PipelinedRelay {
 public:
  static constexpr std::size_t buffer_size = 8192;
  // A connection kept for a burst goes back to the pool once nothing has been in flight for
  // this long: the next datagram then borrows it again, with the borrow's health check.
  static constexpr std::chrono::seconds burst_idle_limit{1};

  // With `stop`, the socket outlives the relay: datagrams are peeked at and taken off the
  // queue once their statements are written, and a stop signal ends the loop in order.
  PipelinedRelay(UdpSocket& socket, client::ConnectionPool& pool, ServiceNotifier& notifier,
                 const StopSignals* stop, DatagramReport& report, AutocommitNotice& autocommit,
                 std::size_t depth);

  // Serves datagrams until a fatal failure or a stop, or until the server has shown that it
  // does not answer commands written together: then, once every datagram in hand is
  // finished and the connection given back, nullopt, and the caller serves the rest one
  // statement at a time.
  std::optional<LoopEnd> run();

 private:
  using Clock = std::chrono::steady_clock;

  // One datagram from its receipt until its lines are printed.
  struct Slot {
    enum class State {
      Received,  // not written yet
      Queued,    // its commands are queued or written; its reply is owed
      Replay,    // refused by a node that cannot serve: to be written on another connection
      Finished,  // its outcome is known; printed once every datagram before it is
    };
    std::array<std::uint8_t, buffer_size> bytes{};
    std::size_t length = 0;
    State state = State::Received;
    // The text is not UTF-8: nothing is written for it, its warning is its line.
    bool not_text = false;
    bool replayed = false;
    // Taken off the socket's queue (always, when the socket is the relay's own).
    bool taken_off = false;
    // The OK packets that follow the statement's reply: its reset's, and those of the
    // commands that give back a database or role.
    std::uint8_t replies_after = 0;
    // The stream's queued_total() once its commands were queued: wholly written once the
    // stream's written_total() has reached it.
    std::uint64_t written_at = 0;
    std::optional<client::ClientError> failure;

    std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }
  };

  Slot& slot(std::size_t index) { return slots_[(head_ + index) % slots_.size()]; }
  bool socket_outlives_relay() const { return stop_ != nullptr; }
  bool stopping() const { return stop_ != nullptr && stop_->requested() != 0; }
  // The index of the first slot in this state; count_ when there is none.
  std::size_t first_in(Slot::State state);
  bool in_flight() { return first_in(Slot::State::Queued) < count_; }

  // Takes every queued datagram there is room for; a failure ends the loop once the
  // datagrams in hand are finished.
  void receive_queued();
  // Takes the datagram off the socket's queue, where it was only looked at.
  void take_off(Slot& slot);
  // Queues the statements that may go now, borrowing a connection for them first, and
  // writes what the socket takes.
  std::optional<LoopEnd> write_statements();
  // The connection for a burst: borrowed with its health check, probed once.
  std::optional<LoopEnd> borrow();
  // Takes off the socket's queue each datagram whose statement is wholly written.
  void take_off_written();
  // Reads the replies that have arrived, in order.
  void read_replies();
  void read_reply(Slot& slot);
  // The connection failed with its replies owed: each datagram wholly written gets `error`
  // (any of them may have run), the others are written again on the next connection.
  void connection_failed(const client::ClientError& error);
  // Prints the datagrams whose outcome is known, in order.
  std::optional<LoopEnd> print_finished();
  // Gives the connection back once nothing is owed on it and it is not needed.
  void release_when_done();
  // Waits for a datagram, a reply, room to write, a stop, a due status or the end of a
  // burst; true when replies have arrived.
  std::expected<bool, LoopEnd> wait();

  UdpSocket& socket_;
  client::ConnectionPool& pool_;
  ServiceNotifier& notifier_;
  const StopSignals* stop_;
  DatagramReport& report_;
  AutocommitNotice& autocommit_;
  // A ring of `depth` slots, allocated once: head_ is the oldest datagram, count_ of them.
  std::vector<Slot> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::optional<client::BorrowedConnection> connection_;
  // A node refused a statement because it cannot serve: nothing more is written on this
  // connection, and once its replies are read, the node is left.
  bool leaving_node_ = false;
  // The statement just written runs alone, where giving its session back takes a login or a
  // new connection: nothing is written behind it, and the connection goes back to the pool,
  // which gives the session back, once its reply is read.
  bool release_after_alone_ = false;
  // The probe failed (or the server resets only with a new login): one at a time from now on.
  bool one_at_a_time_ = false;
  // When the last reply was read or the last datagram taken, for burst_idle_limit.
  Clock::time_point last_activity_{};
  // The errno of a failed receive, or of taking a datagram off the queue: the loop ends with
  // it once the datagrams in hand are finished.
  std::optional<int> receive_error_;
};

}  // namespace quillpost
