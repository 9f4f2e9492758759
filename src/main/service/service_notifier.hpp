// Telling the service manager how the relay is doing, over the datagram socket that
// NOTIFY_SOCKET names: READY=1 once it serves, a STATUS= line kept current while it runs,
// WATCHDOG=1 while it makes progress when the manager asks for that, and STOPPING=1 when it
// ends. Each message is one datagram of NAME=VALUE lines, as the service manager documents;
// a few lines here rather than a library to link.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
  // Reads a socket's count of datagrams the system dropped (see kernel_drop_count).
  using DropCounter = std::optional<std::uint32_t> (*)(int fd);
  // The status is sent at most this often: with a datagram once the last status is this old,
  // or once this long after it when its counts have changed since and no datagram came.
  static constexpr std::chrono::seconds status_interval{1};
  // A warning about dropped datagrams is due at most this often.
  static constexpr std::chrono::seconds drop_warning_interval{60};

  // The monotonic clock (a vDSO read, no system call).
  static std::chrono::steady_clock::duration monotonic_now();

  // The socket that NOTIFY_SOCKET names, with the watchdog that WATCHDOG_USEC and
  // WATCHDOG_PID ask for; one that sends nothing when NOTIFY_SOCKET is unset. The three
  // variables are unset, as the protocol asks, so that nothing started later takes them for
  // its own.
  static ServiceNotifier from_environment();
  // A path, or an abstract name written with a leading "@". A name that is empty, relative
  // or too long for a socket address, or a socket that cannot be created, gives a notifier
  // that sends nothing.
  static ServiceNotifier for_socket(std::string_view name, Clock clock = monotonic_now);

  bool active() const { return socket_.valid(); }

  // Keep-alive messages from now on, at least every half of `interval`.
  void enable_watchdog(std::chrono::microseconds interval);
  bool watchdog_enabled() const { return active() && watchdog_period_.count() > 0; }

  // Counts, in each status from now on, the datagrams the system drops on the socket `fd`.
  void watch_kernel_drops(int fd, DropCounter counter);

  // "READY=1" with a status naming the port and the number of open server connections (and
  // "WATCHDOG=1" with it when the watchdog is on).
  void ready(std::uint16_t port, std::uint64_t open_connections);
  // Sends "WATCHDOG=1" when half the watchdog's interval has passed since the last one.
  // Returns the milliseconds until the next is due, which is as long as the relay may wait
  // for a datagram; -1 without a watchdog. Called only where the relay does not wait on the
  // server, so that a relay stuck there lets the watchdog fire.
  int keep_alive();
  // Counts the datagram and, when the last status is a second old, sends the counts as the
  // status, the system's drops included when they are watched. Returns how many datagrams
  // the system dropped since the last warning, when a warning about them is due (drops
  // seen, none warned of for a minute). Allocates nothing and never waits for the service
  // manager.
  std::optional<std::uint64_t> on_datagram(DatagramOutcome outcome);
  // The milliseconds until the counts that changed since the last status are due to be sent
  // (0 when they are due now); -1 when nothing changed since: how long the relay may wait
  // for a datagram before it calls send_status_when_due(). No change, no wake.
  int status_due_in() const;
  // Sends the counts, as on_datagram() does, when they changed since the last status and
  // that one is status_interval old; returns what on_datagram() returns.
  std::optional<std::uint64_t> send_status_when_due();
  // "STOPPING=1" with the reason, on one line, as the status.
  void stopping(std::string_view reason);
  // "STOPPING=1" with a status saying that the signal stopped the relay in order.
  void stopping_on_signal(int signal_number);

 private:
  ServiceNotifier() = default;
  // Sends one message; a failure is ignored, since the relay works the same without it.
  void send(std::string_view message, int flags) const;
  // Sends the counts as the status at `now`; returns the drops to warn about, if any.
  std::optional<std::uint64_t> send_counts(std::chrono::steady_clock::duration now);
  // The total of the system's drops since they were first watched; nullopt when unknown.
  std::optional<std::uint64_t> read_kernel_drops();
  std::optional<std::uint64_t> drops_to_warn_about(std::chrono::steady_clock::duration now);

  client::Socket socket_;
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
  Clock clock_ = monotonic_now;
  std::chrono::steady_clock::duration last_status_{};
  std::chrono::steady_clock::duration watchdog_period_{};
  std::chrono::steady_clock::duration last_keep_alive_{};
  std::uint16_t port_ = 0;
  std::uint64_t relayed_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t not_utf8_ = 0;
  // A count changed since the last status was sent.
  bool status_behind_ = false;
  int drops_fd_ = -1;
  DropCounter drop_counter_ = nullptr;
  std::optional<std::uint32_t> last_drop_reading_;
  std::uint64_t kernel_drops_ = 0;
  std::uint64_t warned_drops_ = 0;
  std::optional<std::chrono::steady_clock::duration> last_drop_warning_;
};

// The warning line about `dropped` datagrams that the system dropped on `port`.
std::string kernel_drops_warning(std::uint64_t dropped, std::uint16_t port);

}  // namespace quillpost
