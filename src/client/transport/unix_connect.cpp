/*
 * Checks a filesystem path, builds a Unix socket address from it, and connects a blocking stream
 * socket whose I/O timeouts are then cleared. The path is checked before a descriptor is opened.
 */
#include "client/transport/unix_connect.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "client/transport/connect_socket.hpp"

namespace quillpost::client {

Result<Socket> connect_unix(const std::string& path) {
  auto could_not_connect = [&](int number) {
    return fail(DriverError::could_not_connect(path, IoError::from_errno(number)));
  };

  // Zeroing supplies the terminating NUL, which the copy below leaves out.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path is stored with its terminating NUL; a NUL inside it would name another socket.
  if (path.size() >= sizeof address.sun_path) return could_not_connect(ENAMETOOLONG);
  if (path.find('\0') != std::string::npos) return could_not_connect(EINVAL);
  std::memcpy(address.sun_path, path.data(), path.size());
  // Counts the family field, the path and its NUL: with a two-byte offset, "/tmp/a" gives 2 + 6 +
  // 1 = 9.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return could_not_connect(errno);
  auto connected =
      connect_socket(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length, {});
  if (!connected) {
    return fail(DriverError::could_not_connect(path, std::move(connected.error())));
  }
  // Unlike the failures above, this one is passed on without the path.
  if (auto cleared = clear_io_timeouts(socket.fd()); !cleared)
    return fail(std::move(cleared.error()));
  return socket;
}

}  // namespace quillpost::client
