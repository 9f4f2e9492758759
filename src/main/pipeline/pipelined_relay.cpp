#include "main/pipeline/pipelined_relay.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "client/common/utf8.hpp"
#include "client/pool/pipelining.hpp"
#include "client/pool/session_restore.hpp"
#include "client/query/query_reply.hpp"
#include "main/output.hpp"

namespace quillpost {

namespace {

// The sooner of two limits in milliseconds, where a negative one is no limit.
int sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

PipelinedRelay::PipelinedRelay(UdpSocket& socket, client::ConnectionPool& pool,
                               ServiceNotifier& notifier, const StopSignals* stop,
                               DatagramReport& report, AutocommitNotice& autocommit,
                               std::size_t depth)
    : socket_(socket),
      pool_(pool),
      notifier_(notifier),
      stop_(stop),
      report_(report),
      autocommit_(autocommit),
      slots_(depth) {}

std::optional<LoopEnd> PipelinedRelay::run() {
  for (;;) {
    if (!stopping() && !receive_error_) receive_queued();
    // Once a stop is caught, a datagram not yet written stays in the socket's queue for the
    // relay that takes over the socket; only the newest can be such a one.
    if (stopping()) {
      while (count_ > 0 && slot(count_ - 1).state == Slot::State::Received &&
             !slot(count_ - 1).taken_off) {
        --count_;
      }
    }
    if (auto end = print_finished()) return std::move(*end);
    if (auto end = write_statements()) return std::move(*end);
    release_when_done();
    if (count_ == 0 && !connection_) {
      if (stopping()) return StopRequested{stop_->requested()};
      if (receive_error_) return ReceiveFailure{*receive_error_};
      if (one_at_a_time_) return std::nullopt;
    }
    // Bytes taken from the socket already are not announced by it.
    const bool buffered =
        connection_ && in_flight() && (*connection_)->stream().has_buffered_input();
    if (!buffered) {
      auto ready = wait();
      if (!ready) return std::move(ready.error());
      if (!*ready) continue;
    }
    read_replies();
  }
}

std::size_t PipelinedRelay::first_in(Slot::State state) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (slot(i).state == state) return i;
  }
  return count_;
}

void PipelinedRelay::take_off(Slot& s) {
  if (s.taken_off) return;
  s.taken_off = true;
  // Nothing else receives on the socket, and every datagram before this one is taken off
  // already, so its head is this datagram.
  if (auto dropped = socket_.drop_head(); !dropped) receive_error_ = dropped.error();
}

void PipelinedRelay::receive_queued() {
  const Receipt receipt = socket_outlives_relay() ? Receipt::Peek : Receipt::Take;
  while (count_ < slots_.size()) {
    // A look at the queue sees only its head: the next datagram shows once the one before
    // it is taken off.
    if (count_ > 0 && !slot(count_ - 1).taken_off) return;
    Slot& s = slot(count_);
    auto received = socket_.receive_queued(s.bytes, receipt);
    if (!received) {
      receive_error_ = received.error();
      return;
    }
    if (!*received) return;
    s.length = **received;
    s.state = Slot::State::Received;
    s.taken_off = receipt == Receipt::Take;
    s.replayed = false;
    s.replies_after = 0;
    s.failure.reset();
    s.not_text = !client::is_valid_utf8(client::ByteView(s.bytes.data(), s.length));
    ++count_;
    last_activity_ = Clock::now();
    if (s.not_text) {
      // Nothing runs for it that a later relay could run again.
      s.state = Slot::State::Finished;
      take_off(s);
    }
  }
}

std::optional<LoopEnd> PipelinedRelay::write_statements() {
  // Nothing more goes on a connection that is to leave its node or to go back alone.
  bool owed = false;
  for (std::size_t i = 0; i < count_ && !leaving_node_ && !release_after_alone_; ++i) {
    Slot& s = slot(i);
    if (s.state == Slot::State::Finished) continue;
    if (s.state == Slot::State::Queued) {
      owed = true;
      continue;
    }
    // Until its statement is written, a datagram still queued is the next relay's as much
    // as this one's: a stop leaves it there.
    if (s.state == Slot::State::Received && !s.taken_off && stopping()) break;
    if (owed && one_at_a_time_) break;
    if (!connection_) {
      if (auto end = borrow()) return end;
    }
    client::ServerConnection& connection = **connection_;
    std::optional<std::size_t> replies_after;
    if (!one_at_a_time_) {
      auto queued = pool_.queue_statement(*connection_, s.text());
      if (!queued) {
        // Refused before anything was queued (a text longer than the server takes), as one
        // at a time: its error is its outcome.
        s.state = Slot::State::Finished;
        s.failure = std::move(queued.error());
        take_off(s);
        if (connection.stream().broken()) connection_failed(*s.failure);
        if (!connection_) break;
        continue;
      }
      replies_after = *queued;
    }
    if (!replies_after) {
      // It goes alone, once the replies before it are read.
      if (owed) break;
      if (auto queued = connection.queue_query(s.text()); !queued) {
        s.state = Slot::State::Finished;
        s.failure = std::move(queued.error());
        take_off(s);
        continue;
      }
      release_after_alone_ = true;
    }
    s.state = Slot::State::Queued;
    s.replies_after = static_cast<std::uint8_t>(replies_after.value_or(0));
    s.written_at = connection.stream().queued_total();
    owed = true;
  }
  if (!connection_) return std::nullopt;
  if (auto flushed = (*connection_)->stream().flush_available(); !flushed) {
    connection_failed(flushed.error());
    return std::nullopt;
  }
  take_off_written();
  return std::nullopt;
}

std::optional<LoopEnd> PipelinedRelay::borrow() {
  auto borrowed = pool_.borrow();
  if (!borrowed) {
    // As one at a time, where the echo comes before the borrow that fails.
    if (count_ > 0 && slot(0).state != Slot::State::Finished) {
      if (auto end = report_.echo(slot(0).text())) return end;
    }
    return LoopEnd(std::move(borrowed.error()));
  }
  // With pool_min=0 the first login happens here.
  if (auto said = autocommit_.check(pool_); !said) return said.error();
  connection_.emplace(std::move(*borrowed));
  last_activity_ = Clock::now();
  client::ServerConnection& connection = **connection_;
  if (one_at_a_time_) return std::nullopt;
  if (!client::resets_without_login(connection)) {
    one_at_a_time_ = true;
    return std::nullopt;
  }
  if (connection.pipelining_probed()) return std::nullopt;
  if (client::probe_pipelining(connection)) {
    connection.set_pipelining_probed();
    return std::nullopt;
  }
  one_at_a_time_ = true;
  auto written = write_line(OutputStream::Stderr, LogPriority::Warning, pipelining_off_text);
  if (!written) return written.error();
  // The probe left the connection out of step; the pool gives it up.
  connection_.reset();
  return borrow();
}

void PipelinedRelay::take_off_written() {
  if (!socket_outlives_relay() || !connection_) return;
  const std::uint64_t written = (*connection_)->stream().written_total();
  for (std::size_t i = 0; i < count_; ++i) {
    Slot& s = slot(i);
    if (s.state == Slot::State::Queued && !s.taken_off && written >= s.written_at) take_off(s);
  }
}

void PipelinedRelay::read_replies() {
  do {
    const std::size_t next = first_in(Slot::State::Queued);
    if (next == count_) break;
    read_reply(slot(next));
    last_activity_ = Clock::now();
    // Replies arriving show the relay at work, however long the stream behind them.
    notifier_.keep_alive();
  } while (connection_ && in_flight() && (*connection_)->stream().has_buffered_input());

  if (!connection_ || in_flight()) return;
  if (leaving_node_) {
    leaving_node_ = false;
    release_after_alone_ = false;
    pool_.leave_node(std::move(*connection_));
    connection_.reset();
  } else if (release_after_alone_) {
    // Given back with its reset on return, which undoes what the statement may have changed.
    release_after_alone_ = false;
    connection_.reset();
  }
}

void PipelinedRelay::read_reply(Slot& s) {
  client::ServerConnection& connection = **connection_;
  std::optional<client::ClientError> failure;
  {
    auto reply = connection.read_earlier_query_reply();
    if (!reply) {
      failure = std::move(reply.error());
    } else {
      if (auto first = reply->finish_first_result(); !first) failure = std::move(first.error());
      reply->drain();
    }
  }
  // The node did not run the statement, so running it elsewhere cannot run it twice. Once
  // only: when the next node refuses too, the cluster itself cannot serve.
  if (failure && failure->is_node_not_ready() && !s.replayed) {
    s.state = Slot::State::Replay;
    s.replayed = true;
    leaving_node_ = true;
  } else {
    s.state = Slot::State::Finished;
    s.failure = std::move(failure);
  }
  if (connection.stream().broken()) {
    connection_failed(s.failure ? *s.failure
                                : client::ClientError(client::IoError::from_message(
                                      client::IoMessage::ServerDisconnected)));
    return;
  }
  for (std::uint8_t i = 0; i < s.replies_after; ++i) {
    if (auto restored = client::read_restore_reply(connection); !restored) {
      // Whatever follows ran on a session that was not given back, or did not run at all.
      if (s.replies_after > 1) pool_.forget_fresh_session();
      connection.mark_broken();
      connection_failed(restored.error());
      return;
    }
  }
}

void PipelinedRelay::connection_failed(const client::ClientError& error) {
  if (!connection_) return;
  const std::uint64_t written = (*connection_)->stream().written_total();
  for (std::size_t i = 0; i < count_; ++i) {
    Slot& s = slot(i);
    if (s.state != Slot::State::Queued) continue;
    if (written >= s.written_at) {
      // Handed to the system: the server may have run it, so it is never run again.
      s.state = Slot::State::Finished;
      s.failure = error;
    } else {
      // Never wholly written, so never run: it goes out on the next connection.
      s.state = s.replayed ? Slot::State::Replay : Slot::State::Received;
    }
  }
  (*connection_)->mark_broken();
  connection_.reset();
  leaving_node_ = false;
  release_after_alone_ = false;
}

std::optional<LoopEnd> PipelinedRelay::print_finished() {
  while (count_ > 0 && slot(0).state == Slot::State::Finished) {
    Slot& s = slot(0);
    if (s.not_text) {
      auto text = report_.text_of(client::ByteView(s.bytes.data(), s.length));
      if (!text) return std::move(text.error());
    } else {
      if (auto end = report_.echo(s.text())) return end;
      auto end =
          s.failure ? report_.refused(*s.failure) : report_.counted(DatagramOutcome::Relayed);
      if (end) return end;
    }
    s.failure.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  return std::nullopt;
}

void PipelinedRelay::release_when_done() {
  if (!connection_ || in_flight() || (*connection_)->stream().unsent() > 0) return;
  const bool idle = Clock::now() - last_activity_ >= burst_idle_limit;
  if (!idle && !stopping() && !receive_error_ && !one_at_a_time_) return;
  // Every statement written on it had its reset written behind it, and that reply is read.
  (*connection_)->set_reset_on_return(false);
  connection_.reset();
}

std::expected<bool, LoopEnd> PipelinedRelay::wait() {
  const bool take_more = !stopping() && !receive_error_ && count_ < slots_.size() &&
                         (count_ == 0 || slot(count_ - 1).taken_off);
  const bool owed = connection_ && in_flight();
  const bool unsent = connection_ && (*connection_)->stream().unsent() > 0;
  // A connection kept between the datagrams of a burst is watched too: nothing is owed on it,
  // so anything that comes (most often its end: the server's idle timeout, a KILL) means it
  // is given up before a datagram is written on it.
  const short server_events =
      static_cast<short>((connection_ ? POLLIN : 0) | (unsent ? POLLOUT : 0));
  // A negative descriptor is left out of the wait.
  pollfd waits[] = {
      {take_more ? socket_.native_handle() : -1, POLLIN, 0},
      {server_events != 0 ? (*connection_)->stream().native_handle() : -1, server_events, 0},
      // Once a stop is caught its wake stays readable; the replies in flight are awaited.
      {stop_ != nullptr && !stopping() ? stop_->wake_fd() : -1, POLLIN, 0},
  };
  // While replies are owed the watchdog is not fed here: only their arrival feeds it.
  int limit_ms = notifier_.status_due_in();
  if (!owed) {
    limit_ms = sooner(limit_ms, notifier_.keep_alive());
    if (connection_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          last_activity_ + burst_idle_limit - Clock::now());
      limit_ms = sooner(limit_ms, static_cast<int>(std::max<long>(left.count(), 0)));
    }
  }
  if (::poll(waits, 3, limit_ms) < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(LoopEnd(ReceiveFailure{errno}));
  }
  if (notifier_.status_due_in() == 0) {
    if (auto end = report_.warn_of_kernel_drops(notifier_.send_status_when_due())) {
      return std::unexpected(std::move(*end));
    }
  }
  const bool server_input = (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  if (server_input && !owed) {
    (*connection_)->mark_broken();
    connection_.reset();
    return false;
  }
  return server_input;
}

}  // namespace quillpost
