/*
 * Turns a host and port into socket addresses, connects to the first one that accepts, and sets
 * options on a connected socket. The list from resolve_endpoints has the form connect_first walks,
 * with attempt handling one address at a time. apply_tcp_options works on a bare descriptor, so
 * ownership stays with its caller. Failures travel as IoError values until tcp_connect_error turns
 * one into the driver's error.
 */
#include "client/transport/tcp_connect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "client/transport/connect_socket.hpp"

namespace quillpost::client {

namespace {

// The longest TCP_KEEPIDLE the platform takes, in seconds.
constexpr std::uint64_t max_keepalive_idle_secs = 2147483647;
// A connect limit beyond this is no limit in practice, and keeps the deadline arithmetic
// far away from the clock's range.
constexpr std::uint64_t max_connect_limit_secs = 100ULL * 365 * 24 * 3600;

Endpoint ipv4_endpoint(const in_addr& address, std::uint16_t port) {
  Endpoint endpoint;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr = address;
  endpoint.length = sizeof(sockaddr_in);
  return endpoint;
}

Endpoint ipv6_endpoint(const in6_addr& address, std::uint16_t port) {
  Endpoint endpoint;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_addr = address;
  endpoint.length = sizeof(sockaddr_in6);
  return endpoint;
}

// freeaddrinfo releases the whole chain, so owning the head is enough.
struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// No limit gives no deadline, which makes attempt open a blocking socket. The cap comes before the
// addition: a limit of 2^64-1 seconds counts as 3,153,600,000, which cannot overflow the clock's
// range.
std::optional<Deadline> deadline_after(std::optional<Duration> limit) {
  if (!limit) return std::nullopt;
  auto seconds = std::chrono::seconds(std::min(limit->seconds, max_connect_limit_secs));
  return std::chrono::steady_clock::now() + seconds + std::chrono::nanoseconds(limit->nanoseconds);
}

std::expected<Socket, IoError> attempt(const Endpoint& endpoint, std::optional<Deadline> deadline) {
  // The socket is non-blocking exactly when there is a deadline, because a blocking connect could
  // not be cut short. Setting close-on-exec at creation leaves no gap in which another thread's
  // fork and exec could inherit the descriptor.
  int type = SOCK_STREAM | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0);
  Socket socket(::socket(endpoint.address.ss_family, type, 0));
  if (!socket.valid()) return std::unexpected(IoError::from_errno(errno));
  auto connected = connect_socket(socket.fd(), reinterpret_cast<const sockaddr*>(&endpoint.address),
                                  endpoint.length, deadline);
  if (!connected) return std::unexpected(std::move(connected.error()));
  return socket;
}

std::expected<void, IoError> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

IoError resolver_error(int code, int system_error) {
  if (code == EAI_SYSTEM) return IoError::from_errno(system_error);
  return IoError::lookup_failed(gai_strerror(code));
}

std::expected<std::vector<Endpoint>, IoError> resolve_endpoints(const std::string& host,
                                                                std::uint16_t port) {
  // inet_pton returns 1 only for a complete literal. "::1" fails the first test and passes the
  // second; "localhost" fails both and goes to the resolver.
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::vector{ipv4_endpoint(v4, port)};
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::vector{ipv6_endpoint(v6, port)};

  addrinfo hints{};
  // Both families are wanted, but only stream entries, or an address could come back once per
  // socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // errno matters only for EAI_SYSTEM and is read before another call can overwrite it. The list
  // is owned only after success.
  if (rc != 0) return std::unexpected(resolver_error(rc, errno));
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);

  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    Endpoint endpoint;
    if (entry->ai_family == AF_INET && entry->ai_addrlen == sizeof(sockaddr_in)) {
      // The length check above guarantees that this copies exactly one whole structure. The
      // resolver was given no service, so the port is filled in afterwards; for IPv6 the copy also
      // keeps the scope id.
      std::memcpy(&endpoint.address, entry->ai_addr, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in*>(&endpoint.address)->sin_port = htons(port);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen == sizeof(sockaddr_in6)) {
      std::memcpy(&endpoint.address, entry->ai_addr, sizeof(sockaddr_in6));
      reinterpret_cast<sockaddr_in6*>(&endpoint.address)->sin6_port = htons(port);
    } else {
      continue;
    }
    endpoint.length = entry->ai_addrlen;
    endpoints.push_back(endpoint);
  }
  // This can be empty if every entry was skipped; connect_first then reports NoAddress.
  return endpoints;
}

std::expected<TcpConnection, IoError> connect_first(std::span<const Endpoint> endpoints,
                                                    std::optional<Duration> time_limit) {
  // Returned as it stands only for an empty span; each failed attempt replaces it.
  IoError last = IoError::from_message(IoMessage::NoAddress);
  for (std::size_t index = 0; index < endpoints.size(); ++index) {
    // The limit counts from the start of each attempt.
    const auto deadline = deadline_after(time_limit);
    auto socket = attempt(endpoints[index], deadline);
    // If the first of three endpoints refuses and the second accepts, index is 1 and the third is
    // not tried.
    if (socket) return TcpConnection{std::move(*socket), index, deadline};
    last = std::move(socket.error());
  }
  return std::unexpected(std::move(last));
}

std::expected<void, IoError> apply_tcp_options(int fd, const ConnectionOptions& options) {
  if (auto cleared = clear_io_timeouts(fd); !cleared) return cleared;
  if (options.tcp_keepalive_time_ms) {
    // Whole seconds, rounded down: 7,500 ms gives 7. The cap keeps the later cast to int in range.
    auto idle =
        std::min<std::uint64_t>(*options.tcp_keepalive_time_ms / 1000, max_keepalive_idle_secs);
    // Keepalive is switched on only here. An interval or count set without a keepalive time is
    // stored on the socket but starts no probes.
    if (auto set = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !set) return set;
    if (auto set = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle)); !set)
      return set;
  }
  // The connection string holds these as unsigned; the platform reads them as int, so a
  // value above INT_MAX arrives negative and is refused there.
  if (options.tcp_keepalive_probe_interval_secs) {
    int value = static_cast<int>(*options.tcp_keepalive_probe_interval_secs);
    if (auto set = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, value); !set) return set;
  }
  if (options.tcp_keepalive_probe_count) {
    int value = static_cast<int>(*options.tcp_keepalive_probe_count);
    if (auto set = set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, value); !set) return set;
  }
  if (options.tcp_user_timeout_ms) {
    // This option takes an unsigned int, so it bypasses set_int_option and keeps the full range.
    unsigned value = *options.tcp_user_timeout_ms;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) != 0)
      return std::unexpected(IoError::from_errno(errno));
  }
  return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, ConnectionOptions::tcp_nodelay ? 1 : 0);
}

ClientError tcp_connect_error(const ConnectionOptions& options, IoError error) {
  if (error.kind() == IoErrorKind::TimedOut) return DriverError::connect_timeout();
  return DriverError::could_not_connect(
      host_text(options.host) + ":" + std::to_string(options.port), std::move(error));
}

}  // namespace quillpost::client
