// Builds the server error record from an ERR packet (first byte 0xFF).
#pragma once

#include <cstdint>
#include <optional>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

// The record of an ERR packet; nullopt when the packet is a progress report to be skipped
// (code 0xFFFF with the progress capability negotiated). A packet too short for its fields
// gives the IoError "can't parse: buf doesn't have enough data".
Result<std::optional<MySqlError>> parse_err_packet(ByteView packet, std::uint32_t capabilities);

}  // namespace quillpost::client
