// Reads and writes on a connected stream socket, blocking or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

// Reads what the socket has, waiting for at least one byte; 0 means the peer closed the
// stream. A read or wait interrupted by a signal is repeated.
std::expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buffer);

// Reads what the socket has without waiting: nullopt when it has nothing yet; 0 means the
// peer closed the stream. One system call, where a readiness check and a read would be two.
std::expected<std::optional<std::size_t>, IoError> read_available(int fd,
                                                                  std::span<std::uint8_t> buffer);

// Writes what the socket takes now, never waiting: the number of bytes written, 0 when the
// socket's buffer is full. Never the broken-pipe signal.
std::expected<std::size_t, IoError> write_available(int fd, ByteView bytes);

// Writes every byte. An interrupted or partial write is continued. A peer that has gone
// away gives EPIPE as an error, never the broken-pipe signal.
std::expected<void, IoError> write_all(int fd, ByteView bytes);

}  // namespace quillpost::client
