// The service manager's side of socket activation, for tests: a UDP socket that the test
// binds and keeps across the relays it starts on it, as systemd keeps a socket unit's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quillpost::test {

class HeldSocket {
 public:
  // Binds 0.0.0.0 and a free port, with a receive queue of `queue_bytes` when given: set
  // with SO_RCVBUFFORCE (as systemd's ReceiveBuffer=) where the test may, else SO_RCVBUF.
  explicit HeldSocket(std::optional<int> queue_bytes = std::nullopt);
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  ~HeldSocket();

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

  // The datagrams still queued, taken off the socket without waiting.
  std::vector<std::string> take_queued();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// `relay` started as the service manager starts it on `socket`: the socket as descriptor 3,
// LISTEN_FDS=1, and LISTEN_PID naming the relay (set by a shell that then becomes it).
ProcessOptions socket_activated(ProcessOptions relay, const HeldSocket& socket);

}  // namespace quillpost::test
