// The socket the relay receives on: the one the service manager passed in, or its own.
#pragma once

#include <expected>

#include "main/command_line/options.hpp"
#include "main/exit_report/error_report.hpp"
#include "main/udp_socket.hpp"

namespace quillpost {

// A socket passed in by the service manager when there is one (then --port, when given, must
// name its port), else a socket bound to 0.0.0.0 and the configured port. Every failure is
// reported under the bind failure's context line.
std::expected<UdpSocket, ErrorReport> open_relay_socket(const Options& options);

}  // namespace quillpost
