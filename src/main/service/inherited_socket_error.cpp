#include "main/service/inherited_socket_error.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include "client/error/client_error.hpp"

namespace quillpost {

namespace {

std::string file_type_name(unsigned file_type) {
  switch (file_type) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a pipe";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "a file of unknown type";
  }
}

std::string socket_type_name(int socket_type) {
  switch (socket_type) {
    case SOCK_STREAM:
      return "a stream socket";
    case SOCK_SEQPACKET:
      return "a sequenced-packet socket";
    case SOCK_RAW:
      return "a raw socket";
    case SOCK_RDM:
      return "a reliably-delivered-message socket";
    default:
      return "a socket of type " + std::to_string(socket_type);
  }
}

std::string family_name(int family) {
  switch (family) {
    case AF_UNIX:
      return "AF_UNIX";
    case AF_NETLINK:
      return "AF_NETLINK";
    case AF_PACKET:
      return "AF_PACKET";
    case AF_VSOCK:
      return "AF_VSOCK";
    default:
      return std::to_string(family);
  }
}

}  // namespace

InheritedSocketError InheritedSocketError::count_not_a_number(std::string_view listen_fds) {
  InheritedSocketError error(InheritedSocketProblem::CountNotANumber);
  error.listen_fds_ = listen_fds;
  return error;
}

InheritedSocketError InheritedSocketError::more_than_one(std::string_view listen_fds) {
  InheritedSocketError error(InheritedSocketProblem::MoreThanOne);
  error.listen_fds_ = listen_fds;
  return error;
}

InheritedSocketError InheritedSocketError::not_open(int fd) {
  return InheritedSocketError(InheritedSocketProblem::NotOpen, fd);
}

InheritedSocketError InheritedSocketError::not_a_socket(int fd, unsigned file_type) {
  return InheritedSocketError(InheritedSocketProblem::NotASocket, fd, static_cast<int>(file_type));
}

InheritedSocketError InheritedSocketError::not_datagram(int fd, int socket_type) {
  return InheritedSocketError(InheritedSocketProblem::NotDatagram, fd, socket_type);
}

InheritedSocketError InheritedSocketError::not_internet(int fd, int family) {
  return InheritedSocketError(InheritedSocketProblem::NotInternet, fd, family);
}

InheritedSocketError InheritedSocketError::not_bound(int fd) {
  return InheritedSocketError(InheritedSocketProblem::NotBound, fd);
}

InheritedSocketError InheritedSocketError::uninspectable(int fd, int error_number) {
  return InheritedSocketError(InheritedSocketProblem::Uninspectable, fd, error_number);
}

InheritedSocketError InheritedSocketError::other_port(std::uint16_t option_port,
                                                      std::uint16_t socket_port) {
  InheritedSocketError error(InheritedSocketProblem::OtherPort);
  error.option_port_ = option_port;
  error.socket_port_ = socket_port;
  return error;
}

std::string InheritedSocketError::text() const {
  const std::string descriptor =
      "file descriptor " + std::to_string(fd_) + ", passed by the service manager (LISTEN_FDS=1), ";
  switch (problem_) {
    case InheritedSocketProblem::CountNotANumber:
      return "LISTEN_FDS is not a number of file descriptors: '" + listen_fds_ + "'";
    case InheritedSocketProblem::MoreThanOne:
      return "the service manager passed " + listen_fds_ +
             " file descriptors (LISTEN_FDS=" + listen_fds_ +
             "); quillpost receives on exactly one datagram socket";
    case InheritedSocketProblem::NotOpen:
      return descriptor + "is not open";
    case InheritedSocketProblem::NotASocket:
      return descriptor + "is " + file_type_name(static_cast<unsigned>(found_)) + ", not a socket";
    case InheritedSocketProblem::NotDatagram:
      return descriptor + "is " + socket_type_name(found_) + ", not a datagram socket";
    case InheritedSocketProblem::NotInternet:
      return descriptor + "is a datagram socket of family " + family_name(found_) +
             ", not AF_INET or AF_INET6";
    case InheritedSocketProblem::NotBound:
      return descriptor + "is a datagram socket bound to no port";
    case InheritedSocketProblem::Uninspectable:
      return descriptor + "cannot be inspected: " + client::system_error_text(found_);
    case InheritedSocketProblem::OtherPort:
      return "--port names port " + std::to_string(option_port_) +
             ", but the socket passed by the service manager is on port " +
             std::to_string(socket_port_) + ": leave out --port, or name the socket's port";
  }
  return {};
}

}  // namespace quillpost
