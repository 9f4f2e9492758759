// Opening a TCP stream to the server: resolution, one attempt per address, socket options.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/error/client_error.hpp"
#include "client/options/connection_options.hpp"
#include "client/transport/connect_socket.hpp"
#include "client/transport/endpoint.hpp"
#include "client/transport/socket.hpp"

namespace quillpost::client {

// The addresses to try for a host text: an IPv4 or IPv6 literal is the only one and needs
// no lookup; a name is resolved and its addresses kept in the resolver's order, duplicates
// included.
std::expected<std::vector<Endpoint>, IoError> resolve_endpoints(const std::string& host,
                                                                std::uint16_t port);

// The error for a getaddrinfo() failure: the resolver's message, or for EAI_SYSTEM the
// system error behind it.
IoError resolver_error(int code, int system_error);

// A socket that connected to endpoints[index]; `deadline` is when the time limit of that
// attempt runs out, for the wait that follows the connect.
struct TcpConnection {
  Socket socket;
  std::size_t index = 0;
  std::optional<Deadline> deadline;
};

// Tries the endpoints in order and returns the first one that connects, or the error of the
// last attempt. `time_limit` bounds each attempt on its own.
std::expected<TcpConnection, IoError> connect_first(std::span<const Endpoint> endpoints,
                                                    std::optional<Duration> time_limit);

// The socket options the connection string asks for, in a fixed order; the first refusal
// ends it.
std::expected<void, IoError> apply_tcp_options(int fd, const ConnectionOptions& options);

// A failure of the steps above as the driver reports it: a timeout is "Could not connect:
// connection timeout", anything else names the host and port.
ClientError tcp_connect_error(const ConnectionOptions& options, IoError error);

}  // namespace quillpost::client
