// Receiving on a socket that the service manager bound and passed in (socket activation). The
// protocol names the receiving process in LISTEN_PID and counts the descriptors it passes,
// from 3 on, in LISTEN_FDS.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>

#include "main/service/inherited_socket_error.hpp"
#include "main/udp_socket.hpp"

namespace quillpost {

inline constexpr int first_inherited_fd = 3;

// How many descriptors the two variables pass to the process `own_pid`: 0 when either is
// absent (null) or LISTEN_PID names another process (which then also owns the descriptors).
std::expected<unsigned, InheritedSocketError> inherited_descriptor_count(const char* listen_pid,
                                                                         const char* listen_fds,
                                                                         pid_t own_pid);

// Takes over `fd` when it is a bound IPv4 or IPv6 datagram socket, made close-on-exec and
// blocking like the socket the relay binds itself (a service manager may pass it
// non-blocking). On failure the descriptor is left as it was.
std::expected<UdpSocket, InheritedSocketError> adopt_inherited_socket(int fd);

// The socket passed to this process, or nullopt when none was. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are unset in every case, as the protocol asks, so that nothing started later
// takes them for its own.
std::expected<std::optional<UdpSocket>, InheritedSocketError> take_inherited_socket();

}  // namespace quillpost
