#include "main/udp_socket.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quillpost {

std::expected<UdpSocket, int> UdpSocket::bind_any(std::uint16_t port) {
  client::Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno);
  }
  return UdpSocket(std::move(socket));
}

std::expected<std::size_t, int> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  // No flags: a datagram longer than the buffer is cut and the rest is dropped by the system.
  const ssize_t received = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
  if (received < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(received);
}

std::expected<std::optional<std::size_t>, int> UdpSocket::receive_queued(
    std::span<std::uint8_t> buffer, Receipt receipt) {
  const int flags = MSG_DONTWAIT | (receipt == Receipt::Peek ? MSG_PEEK : 0);
  const ssize_t received = ::recv(socket_.fd(), buffer.data(), buffer.size(), flags);
  if (received >= 0) return static_cast<std::size_t>(received);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return std::unexpected(errno);
}

std::expected<std::optional<std::size_t>, int> UdpSocket::receive_or_wake(
    std::span<std::uint8_t> buffer, int wake_fd, int limit_ms, Receipt receipt) {
  auto queued = receive_queued(buffer, receipt);
  if (!queued || *queued) return queued;
  // A negative descriptor is left out of the wait.
  pollfd waits[] = {{socket_.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  if (::poll(waits, 2, limit_ms) < 0 && errno != EINTR) return std::unexpected(errno);
  return std::nullopt;
}

ReadyForRelay UdpSocket::wait_for_reply(int server_fd, bool watch_datagrams, int ahead_fd) const {
  // Errors and hang-ups on the server's sockets end the wait too; the reads report them.
  pollfd waits[] = {{server_fd, POLLIN, 0},
                    {watch_datagrams ? socket_.fd() : -1, POLLIN, 0},
                    {ahead_fd, POLLIN, 0}};
  const nfds_t count = ahead_fd < 0 ? 2 : 3;
  if (::poll(waits, count, -1) < 0) return {.reply = errno != EINTR};
  return {.reply = waits[0].revents != 0,
          .datagram = waits[1].revents != 0,
          .ahead = waits[2].revents != 0,
          .looked = true};
}

std::uint16_t UdpSocket::local_port() const {
  return bound_port(socket_.fd());
}

std::expected<void, int> UdpSocket::drop_head() {
  // No buffer: the datagram is cut to nothing and taken off all the same. A peeked datagram
  // is there, so the call never waits; MSG_DONTWAIT only keeps a wrong caller from hanging.
  for (;;) {
    if (::recv(socket_.fd(), nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::optional<std::uint32_t> kernel_drop_count(int fd) {
  std::uint32_t memory_info[SK_MEMINFO_VARS]{};
  socklen_t length = sizeof memory_info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory_info, &length) != 0) return std::nullopt;
  if (length < (SK_MEMINFO_DROPS + 1) * sizeof memory_info[0]) return std::nullopt;
  return memory_info[SK_MEMINFO_DROPS];
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

}  // namespace quillpost
