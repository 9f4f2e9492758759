// OK and EOF packets, and the status flags they carry.
#pragma once

#include <cstdint>

#include <optional>

#include "client/common/bytes.hpp"
#include "client/common/server_version.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

// Status flags.
inline constexpr std::uint16_t SERVER_STATUS_AUTOCOMMIT = 0x0002;
inline constexpr std::uint16_t SERVER_MORE_RESULTS_EXISTS = 0x0008;
inline constexpr std::uint16_t SERVER_SESSION_STATE_CHANGED = 0x4000;
// MariaDB's: the session's sql_mode holds ANSI_QUOTES. No MySQL server sets this bit.
inline constexpr std::uint16_t SERVER_STATUS_ANSI_QUOTES = 0x8000;

// Bits that make an OK or EOF packet (or the greeting) invalid, by the server that sent it.
inline constexpr std::uint16_t STATUS_FLAGS_UNKNOWN_BITS_MARIADB = 0x0004;
inline constexpr std::uint16_t STATUS_FLAGS_UNKNOWN_BITS_MYSQL =
    STATUS_FLAGS_UNKNOWN_BITS_MARIADB | SERVER_STATUS_ANSI_QUOTES;
// The bits to refuse from a server whose greeting gave this MariaDB version (none: not
// MariaDB).
std::uint16_t unknown_status_bits(const std::optional<ServerVersion>& mariadb_version);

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

// Status flags with one of `unknown_bits` set give "Unknown flags in the raw value of
// StatusFlags"; every other bit is kept.
Result<std::uint16_t> check_status_flags(std::uint16_t raw, std::uint16_t unknown_bits);

// Header 0x00, affected rows, last insert id, status flags, warnings, then the info text.
Result<OkPacket> parse_ok_packet(ByteView packet, std::uint32_t capabilities,
                                 std::uint16_t unknown_status_bits);

// 0xFE, warnings, status flags.
Result<EofPacket> parse_eof_packet(ByteView packet, std::uint16_t unknown_status_bits);

}  // namespace quillpost::client
