// The relay's IPv4 datagram socket on 0.0.0.0 and the configured port.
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

  // Blocks for one datagram; a longer one is cut to the buffer's size. The error is the errno.
  std::expected<std::size_t, int> receive(std::span<std::uint8_t> buffer);

  // Whether a datagram is already queued, so that the next receive will not wait. Never
  // blocks and consumes nothing.
  bool datagram_waiting() const;

  // The bound port (the system picks one for port 0).
  std::uint16_t local_port() const;

  void close() { socket_.reset(); }

 private:
  explicit UdpSocket(client::Socket socket) : socket_(std::move(socket)) {}
  client::Socket socket_;
};

}  // namespace quillpost
