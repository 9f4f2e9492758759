#include "client/transport/socket_io.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace quillpost::client {

std::expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buffer) {
  while (true) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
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
