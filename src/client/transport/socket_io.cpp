#include "client/transport/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quillpost::client {

std::expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buffer) {
  // A thread blocked in recv() on a Unix-domain stream socket is woken by any event on it,
  // also when the server merely takes in the command just sent (the socket becomes
  // writable again): after every command it would wake once for nothing. poll() asked for
  // input alone sleeps through that, and the reply is often there before it is needed.
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    pollfd input{.fd = fd, .events = POLLIN, .revents = 0};
    // Errors and hang-ups end the wait too; the next recv() reports them.
    if (::poll(&input, 1, -1) < 0 && errno != EINTR)
      return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<std::optional<std::size_t>, IoError> read_available(int fd,
                                                                  std::span<std::uint8_t> buffer) {
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<std::size_t, IoError> write_available(int fd, ByteView bytes) {
  while (true) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quillpost::client
