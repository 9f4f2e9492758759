// The relay's datagram socket: its own IPv4 one on 0.0.0.0 and the configured port, or one
// that the service manager bound and passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "client/transport/socket.hpp"

namespace quillpost {

class UdpSocket {
 public:
  // Binds 0.0.0.0:port, close-on-exec, no options. The error is the errno.
  static std::expected<UdpSocket, int> bind_any(std::uint16_t port);

  // Takes over a datagram socket that is bound already (IPv4 or IPv6), as it is.
  static UdpSocket adopt(client::Socket socket) { return UdpSocket(std::move(socket)); }

  // Blocks for one datagram; a longer one is cut to the buffer's size. The error is the errno.
  std::expected<std::size_t, int> receive(std::span<std::uint8_t> buffer);

  // Whether a datagram is already queued, so that the next receive will not wait. Never
  // blocks and consumes nothing.
  bool datagram_waiting() const;

  // The bound port (the system picks one for port 0), for IPv4 and IPv6 alike; 0 if unbound.
  std::uint16_t local_port() const;

  void close() { socket_.reset(); }

 private:
  explicit UdpSocket(client::Socket socket) : socket_(std::move(socket)) {}
  client::Socket socket_;
};

// The local port of an IPv4 or IPv6 socket; 0 when it has none or is of another family.
std::uint16_t bound_port(int fd);

}  // namespace quillpost
