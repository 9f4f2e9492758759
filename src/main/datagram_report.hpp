// What the relay prints and counts for each datagram, whichever loop serves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"
#include "main/loop_end.hpp"
#include "main/service/service_notifier.hpp"
#include "main/udp_socket.hpp"

namespace quillpost {

class DatagramReport {
 public:
  DatagramReport(const UdpSocket& socket, ServiceNotifier& notifier)
      : socket_(socket), notifier_(notifier) {}

  // The datagram's text when it is UTF-8; otherwise the warning is printed and the datagram
  // counted, and the result is nullopt (or the loop's end when the warning cannot be written).
  std::expected<std::optional<std::string_view>, LoopEnd> text_of(client::ByteView datagram);
  // The echo of a datagram's text on standard output.
  std::optional<LoopEnd> echo(std::string_view text);
  // Prints the statement's failure, and counts the datagram as refused.
  std::optional<LoopEnd> refused(const client::ClientError& error);
  // Counts the datagram for the status, and warns of the datagrams the system dropped.
  std::optional<LoopEnd> counted(DatagramOutcome outcome);
  // Writes the warning about `dropped` datagrams, when there is one to write.
  std::optional<LoopEnd> warn_of_kernel_drops(std::optional<std::uint64_t> dropped);

 private:
  const UdpSocket& socket_;
  ServiceNotifier& notifier_;
};

}  // namespace quillpost
