// The receive-decode-echo-execute loop: one datagram, one SQL request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "client/error/client_error.hpp"
#include "client/pool/connection_pool.hpp"
#include "main/autocommit_notice.hpp"
#include "main/datagram_report.hpp"
#include "main/loop_end.hpp"
#include "main/output.hpp"
#include "main/service/service_notifier.hpp"
#include "main/service/stop_signals.hpp"
#include "main/udp_socket.hpp"

namespace quillpost {

class RelayLoop {
 public:
  static constexpr std::size_t buffer_size = 8192;

  // With `stop`, the loop ends in order when it catches a stop signal.
  RelayLoop(UdpSocket& socket, client::ConnectionPool& pool, ServiceNotifier& notifier,
            const StopSignals* stop = nullptr)
      : socket_(socket), pool_(pool), notifier_(notifier), stop_(stop), report_(socket, notifier) {}

  // Serves datagrams until a fatal failure or a stop.
  LoopEnd run();

 private:
  // The next datagram's length; nullopt when the wait ended without one (a stop, the time
  // for the watchdog or for a status whose counts changed).
  std::expected<std::optional<std::size_t>, int> receive();
  // The datagram received ahead, which becomes the current one.
  std::expected<std::optional<std::size_t>, int> take_ahead();
  // Waits for the reply to the statement just sent on `connection`. When the next datagram
  // is queued or comes meanwhile, its connection's ping goes out, to travel while the server
  // runs the statement; in a burst that datagram is received here too.
  void await_reply(client::ServerConnection& connection);
  // Under a service manager that holds the socket, the relay may end at any point (a failed
  // borrow, the watchdog, SIGKILL, a failed echo) and the next relay receives on the same
  // queue: a datagram taken off it before its statement was written would be lost with the
  // relay. There each datagram is only copied (peeked at), and taken off the queue once its
  // statement is written, or once it is finished without one.
  bool socket_outlives_relay() const;
  Receipt receipt() const;
  // Takes the datagram in hand off the queue, if it is still there.
  void take_off_queue();
  // Receives the next datagram if one is queued (or the failure of that receive) and pings
  // its connection ahead. Returns whether the receive found something.
  bool receive_ahead();
  // One received datagram, taken off the queue once finished; nullopt to go on with the next.
  std::optional<LoopEnd> handle(std::size_t length);
  // Checks, echoes and runs it.
  std::optional<LoopEnd> relay(std::size_t length);
  enum class Attempt { First, Replay };
  // Runs the echoed text on a connection the pool lends; a node that refused it because it
  // cannot serve is left, and the text runs once more on the next connection.
  std::optional<LoopEnd> execute(std::string_view text, Attempt attempt);

  UdpSocket& socket_;
  client::ConnectionPool& pool_;
  ServiceNotifier& notifier_;
  const StopSignals* stop_;
  DatagramReport report_;
  AutocommitNotice autocommit_notice_;
  // Filled with zeros once, reused for every datagram; only the received bytes are read.
  // One holds the current datagram, the other the next one when it was received ahead.
  std::array<std::array<std::uint8_t, buffer_size>, 2> buffers_{};
  std::size_t current_ = 0;
  // The next datagram's length, received while the current one's statement ran (peeked at,
  // where the socket outlives the relay), or the errno of that receive or of taking the
  // datagram in hand off the queue.
  std::optional<std::expected<std::size_t, int>> ahead_;
  // The datagram in hand was peeked at and is still at the head of the socket's queue.
  bool current_queued_ = false;
  // Whether the current datagram was received ahead or found queued by the last wait: a
  // burst, where the next one is most likely queued already and is best taken without a wait
  // first.
  bool in_burst_ = false;
  // The last wait for a reply saw the next datagram queued (and pinged its connection).
  bool next_was_queued_ = false;
};

}  // namespace quillpost
