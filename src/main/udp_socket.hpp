// The relay's datagram socket: its own IPv4 one on 0.0.0.0 and the configured port, or one
// that the service manager bound and passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "client/transport/socket.hpp"

namespace quillpost {

// What a wait for a statement's reply found.
struct ReadyForRelay {
  bool reply = false;
  bool datagram = false;
  // The other connection watched has input.
  bool ahead = false;
  // The wait ran its course, so what it reports missing was not there at its end (an
  // interrupted or failed wait tells nothing).
  bool looked = false;
};

// Whether a receive takes the datagram off the socket's queue, or copies it and leaves it at
// the queue's head (MSG_PEEK) for drop_head() to take off once it is done with.
enum class Receipt { Take, Peek };

class UdpSocket {
 public:
  // Binds 0.0.0.0:port, close-on-exec, no options. The error is the errno.
  static std::expected<UdpSocket, int> bind_any(std::uint16_t port);

  // Takes over a datagram socket that is bound already (IPv4 or IPv6), as it is.
  static UdpSocket adopt(client::Socket socket) { return UdpSocket(std::move(socket), true); }

  // Whether the socket was passed in (by the service manager, which keeps it open).
  bool adopted() const { return adopted_; }

  // Blocks for one datagram; a longer one is cut to the buffer's size. The error is the errno.
  std::expected<std::size_t, int> receive(std::span<std::uint8_t> buffer);

  // Takes a queued datagram as receive() does (with Receipt::Peek, copies it and leaves it
  // queued); with none queued, waits until one arrives, or `wake_fd` (when not -1) becomes
  // readable, or `limit_ms` milliseconds (when not -1) have passed, or a signal interrupts
  // the wait, and then returns nullopt: the caller looks at why and receives again. A burst
  // costs no more system calls than receive().
  std::expected<std::optional<std::size_t>, int> receive_or_wake(std::span<std::uint8_t> buffer,
                                                                 int wake_fd, int limit_ms,
                                                                 Receipt receipt = Receipt::Take);

  // Takes a datagram as receive() does (with Receipt::Peek, copies it and leaves it queued)
  // if one is queued already; nullopt when none is. Never blocks: one system call whether or
  // not it finds one.
  std::expected<std::optional<std::size_t>, int> receive_queued(std::span<std::uint8_t> buffer,
                                                                Receipt receipt = Receipt::Take);

  // Takes the datagram at the head of the queue off it without copying it: the one a
  // Receipt::Peek copied, when nothing else receives on the socket. Never blocks. The error
  // is the errno.
  std::expected<void, int> drop_head();

  // Waits until `server_fd` has input and, with `watch_datagrams`, until a datagram is
  // queued on this socket, or `ahead_fd` (when not -1, another server connection) has input,
  // whichever comes first: one wait tells whether a statement's reply has come, whether the
  // next datagram can be taken meanwhile, and when the next connection's reply arrives. An
  // interrupted wait reports nothing ready; a failed one reports the reply ready, so that the
  // caller goes on to read it (the read waits by itself).
  ReadyForRelay wait_for_reply(int server_fd, bool watch_datagrams, int ahead_fd = -1) const;

  // The bound port (the system picks one for port 0), for IPv4 and IPv6 alike; 0 if unbound.
  std::uint16_t local_port() const;

  int native_handle() const { return socket_.fd(); }

  void close() { socket_.reset(); }

 private:
  explicit UdpSocket(client::Socket socket, bool adopted = false)
      : socket_(std::move(socket)), adopted_(adopted) {}
  client::Socket socket_;
  bool adopted_ = false;
};

// The local port of an IPv4 or IPv6 socket; 0 when it has none or is of another family.
std::uint16_t bound_port(int fd);

// How many datagrams the system has dropped on the socket `fd` since it was made, most
// because its receive queue was full (SO_MEMINFO); a counter that wraps at 2^32. nullopt when
// the system does not tell.
std::optional<std::uint32_t> kernel_drop_count(int fd);

}  // namespace quillpost
