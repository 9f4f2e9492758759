// The service from start-up to its end: pool, socket, relay loop.
#pragma once

#include <expected>
#include <string_view>

#include "main/command_line/options.hpp"
#include "main/exit_report/error_report.hpp"

namespace quillpost {

// Creates the pool, binds the socket (or takes the one the service manager passed in), tells
// the service manager that it is ready, and relays datagrams until a fatal failure, which is
// returned as the exit report once the socket is closed and the pool released. A failed
// write to stdout or stderr ends the process here with status 101.
// On a socket passed in, SIGTERM and SIGINT stop the relay in order: the datagram in hand
// is finished, the socket closed and the pool released, and serve() returns no report.
// `program_name` is the program's first argument, named to the server at each login.
std::expected<void, ErrorReport> serve(const Options& options, std::string_view program_name);

}  // namespace quillpost
