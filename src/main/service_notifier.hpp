// Telling the service manager how the relay is doing, over the datagram socket that
// NOTIFY_SOCKET names: READY=1 once it serves, a STATUS= line kept current while it runs, and
// STOPPING=1 when it ends on a failure. Each message is one datagram of NAME=VALUE lines, as
// the service manager documents; a few lines here rather than a library to link.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "client/transport/socket.hpp"

namespace quillpost {

// What became of one received datagram.
enum class DatagramOutcome {
  Relayed,  // run on the server
  Refused,  // failed before its first result, most often refused by the server
  NotUtf8,  // dropped before it reached the server
};

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock::duration (*)();
  // The status is sent at most this often, and only when a datagram is handled: no timer.
  static constexpr std::chrono::seconds status_interval{1};

  // The monotonic clock (a vDSO read, no system call).
  static std::chrono::steady_clock::duration monotonic_now();

  // The socket that NOTIFY_SOCKET names; one that sends nothing when it is unset.
  static ServiceNotifier from_environment();
  // A path, or an abstract name written with a leading "@". A name that is empty, relative
  // or too long for a socket address, or a socket that cannot be created, gives a notifier
  // that sends nothing.
  static ServiceNotifier for_socket(std::string_view name, Clock clock = monotonic_now);

  bool active() const { return socket_.valid(); }

  // "READY=1" with a status naming the port and the number of open server connections.
  void ready(std::uint16_t port, std::uint64_t open_connections);
  // Counts the datagram and, when the last status is a second old, sends the counts as the
  // status. Allocates nothing and never waits for the service manager.
  void on_datagram(DatagramOutcome outcome);
  // "STOPPING=1" with the reason, on one line, as the status.
  void stopping(std::string_view reason);

 private:
  ServiceNotifier() = default;
  // Sends one message; a failure is ignored, since the relay works the same without it.
  void send(std::string_view message, int flags) const;

  client::Socket socket_;
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
  Clock clock_ = monotonic_now;
  std::chrono::steady_clock::duration last_status_{};
  std::uint16_t port_ = 0;
  std::uint64_t relayed_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t not_utf8_ = 0;
};

}  // namespace quillpost
