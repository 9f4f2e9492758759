// The connect step shared by TCP and Unix-domain sockets.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <optional>

#include "client/error/client_error.hpp"

namespace quillpost::client {

using Deadline = std::chrono::steady_clock::time_point;

// Connects `fd` to `address`. A socket opened non-blocking is waited for until `deadline`
// and fails with ETIMEDOUT once it has passed; without a deadline the wait has no limit. A
// blocking connect that a signal interrupts goes on in the background and is waited for
// the same way. On success the socket is left blocking.
std::expected<void, IoError> connect_socket(int fd, const sockaddr* address, socklen_t length,
                                            std::optional<Deadline> deadline);

// Waits until poll() reports one of `events` (or an error or hang-up) on `fd`; without a
// deadline the wait has no limit, with one it fails with ETIMEDOUT once it has passed. A
// signal does not end it.
std::expected<void, IoError> wait_for(int fd, short events, std::optional<Deadline> deadline);

// Waits until `fd` has something to read (bytes, the end of the stream or an error), or
// fails with ETIMEDOUT once `deadline` has passed.
std::expected<void, IoError> wait_readable(int fd, Deadline deadline);

// Reads and writes wait without limit: SO_RCVTIMEO and SO_SNDTIMEO set to zero.
std::expected<void, IoError> clear_io_timeouts(int fd);

}  // namespace quillpost::client
