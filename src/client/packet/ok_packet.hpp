// OK and EOF packets, and the status flags they carry.
#pragma once

#include <cstdint>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

// Status flags.
inline constexpr std::uint16_t SERVER_MORE_RESULTS_EXISTS = 0x0008;
inline constexpr std::uint16_t SERVER_SESSION_STATE_CHANGED = 0x4000;
// Bits that make an OK or EOF packet (or the greeting) invalid.
inline constexpr std::uint16_t STATUS_FLAGS_UNKNOWN_BITS = 0x0004 | 0x8000;

struct OkPacket {
  std::uint64_t affected_rows = 0;
  std::uint64_t last_insert_id = 0;
  std::uint16_t status_flags = 0;
  std::uint16_t warnings = 0;
  ByteView info;           // points into the parsed packet
  ByteView session_state;  // only with CLIENT_SESSION_TRACK
};

struct EofPacket {
  std::uint16_t warnings = 0;
  std::uint16_t status_flags = 0;
};

// Status flags with bit 0x0004 or 0x8000 give "Unknown flags in the raw value of StatusFlags".
Result<std::uint16_t> check_status_flags(std::uint16_t raw);

// Header 0x00, affected rows, last insert id, status flags, warnings, then the info text.
Result<OkPacket> parse_ok_packet(ByteView packet, std::uint32_t capabilities);

// 0xFE, warnings, status flags.
Result<EofPacket> parse_eof_packet(ByteView packet);

}  // namespace quillpost::client
