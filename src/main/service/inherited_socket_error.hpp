// Why a socket passed in by the service manager cannot be used, with the exact text of each case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillpost {

enum class InheritedSocketProblem {
  CountNotANumber,  // LISTEN_FDS holds something other than a decimal count
  MoreThanOne,      // LISTEN_FDS counts two or more descriptors
  NotOpen,          // the descriptor is not open
  NotASocket,       // a file, a pipe, a device
  NotDatagram,      // a stream, sequenced-packet or raw socket
  NotInternet,      // a datagram socket of a family other than AF_INET and AF_INET6
  NotBound,         // a datagram socket on no port
  Uninspectable,    // a system call on the descriptor failed
  OtherPort,        // --port names a port other than the socket's
};

class InheritedSocketError {
 public:
  // "LISTEN_FDS is not a number of file descriptors: '{value}'"
  static InheritedSocketError count_not_a_number(std::string_view listen_fds);
  // "the service manager passed {N} file descriptors (LISTEN_FDS={N}); quillpost receives on
  // exactly one datagram socket"
  static InheritedSocketError more_than_one(std::string_view listen_fds);
  // The descriptor's own problems all start "file descriptor {fd}, passed by the service manager
  // (LISTEN_FDS=1), " and go on with: "is not open"; "is {a regular file, a pipe, ...}, not a
  // socket"; "is a {stream, ...} socket, not a datagram socket"; "is a datagram socket of family
  // {AF_UNIX, ...}, not AF_INET or AF_INET6"; "is a datagram socket bound to no port";
  // "cannot be inspected: {system error}".
  static InheritedSocketError not_open(int fd);
  static InheritedSocketError not_a_socket(int fd, unsigned file_type);  // st_mode & S_IFMT
  static InheritedSocketError not_datagram(int fd, int socket_type);     // SO_TYPE
  static InheritedSocketError not_internet(int fd, int family);          // sa_family
  static InheritedSocketError not_bound(int fd);
  static InheritedSocketError uninspectable(int fd, int error_number);
  // "--port names port {P}, but the socket passed by the service manager is on port {Q}: leave
  // out --port, or name the socket's port"
  static InheritedSocketError other_port(std::uint16_t option_port, std::uint16_t socket_port);

  InheritedSocketProblem problem() const { return problem_; }
  std::string text() const;

 private:
  explicit InheritedSocketError(InheritedSocketProblem problem, int fd = 0, int found = 0)
      : problem_(problem), fd_(fd), found_(found) {}

  InheritedSocketProblem problem_;
  std::string listen_fds_;  // as found in the environment
  int fd_ = 0;
  int found_ = 0;  // the file type, socket type, family or errno the problem names
  std::uint16_t option_port_ = 0;
  std::uint16_t socket_port_ = 0;
};

}  // namespace quillpost
