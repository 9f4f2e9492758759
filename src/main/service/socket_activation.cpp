#include "main/service/socket_activation.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "main/environment_variable.hpp"

namespace quillpost {

std::expected<unsigned, InheritedSocketError> inherited_descriptor_count(const char* listen_pid,
                                                                         const char* listen_fds,
                                                                         pid_t own_pid) {
  if (listen_pid == nullptr || listen_fds == nullptr) return 0u;
  const auto pid = whole_number<pid_t>(listen_pid);
  if (!pid || *pid != own_pid) return 0u;
  const auto count = whole_number<unsigned>(listen_fds);
  if (!count) return std::unexpected(InheritedSocketError::count_not_a_number(listen_fds));
  if (*count > 1) return std::unexpected(InheritedSocketError::more_than_one(listen_fds));
  return *count;
}

std::expected<UdpSocket, InheritedSocketError> adopt_inherited_socket(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    if (errno == EBADF) return std::unexpected(InheritedSocketError::not_open(fd));
    return std::unexpected(InheritedSocketError::uninspectable(fd, errno));
  }
  if (!S_ISSOCK(status.st_mode)) {
    return std::unexpected(InheritedSocketError::not_a_socket(fd, status.st_mode & S_IFMT));
  }
  int type = 0;
  socklen_t type_length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0) {
    return std::unexpected(InheritedSocketError::uninspectable(fd, errno));
  }
  if (type != SOCK_DGRAM) return std::unexpected(InheritedSocketError::not_datagram(fd, type));
  sockaddr_storage address{};
  socklen_t address_length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
    return std::unexpected(InheritedSocketError::uninspectable(fd, errno));
  }
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
    return std::unexpected(InheritedSocketError::not_internet(fd, address.ss_family));
  }
  if (bound_port(fd) == 0) return std::unexpected(InheritedSocketError::not_bound(fd));

  const int descriptor_flags = ::fcntl(fd, F_GETFD);
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (descriptor_flags < 0 || status_flags < 0 ||
      ::fcntl(fd, F_SETFD, descriptor_flags | FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(InheritedSocketError::uninspectable(fd, errno));
  }
  return UdpSocket::adopt(client::Socket(fd));
}

std::expected<std::optional<UdpSocket>, InheritedSocketError> take_inherited_socket() {
  const std::optional<std::string> listen_pid = take_environment_variable("LISTEN_PID");
  const std::optional<std::string> listen_fds = take_environment_variable("LISTEN_FDS");
  take_environment_variable("LISTEN_FDNAMES");
  const auto count =
      inherited_descriptor_count(c_str_or_null(listen_pid), c_str_or_null(listen_fds), ::getpid());
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::nullopt;
  auto socket = adopt_inherited_socket(first_inherited_fd);
  if (!socket) return std::unexpected(socket.error());
  return std::optional<UdpSocket>(std::move(*socket));
}

}  // namespace quillpost
