// The receive-decode-echo-execute loop: one datagram, one SQL request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "client/error/client_error.hpp"
#include "client/pool/connection_pool.hpp"
#include "main/autocommit_notice.hpp"
#include "main/output.hpp"
#include "main/service_notifier.hpp"
#include "main/udp_socket.hpp"

namespace quillpost {

// The receive failed: the errno.
struct ReceiveFailure {
  int error_number;
};

// Why the loop ended; it has no normal end.
using LoopEnd = std::variant<ReceiveFailure, client::ClientError, OutputFailure>;

class RelayLoop {
 public:
  static constexpr std::size_t buffer_size = 8192;

  RelayLoop(UdpSocket& socket, client::ConnectionPool& pool, ServiceNotifier& notifier)
      : socket_(socket), pool_(pool), notifier_(notifier) {}

  // Serves datagrams until a fatal failure.
  LoopEnd run();

 private:
  // One received datagram; nullopt to go on with the next.
  std::optional<LoopEnd> handle(std::size_t length);

  UdpSocket& socket_;
  client::ConnectionPool& pool_;
  ServiceNotifier& notifier_;
  AutocommitNotice autocommit_notice_;
  // Filled with zeros once, reused for every datagram; only the received bytes are read.
  std::array<std::uint8_t, buffer_size> buffer_{};
};

}  // namespace quillpost
