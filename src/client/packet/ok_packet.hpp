// OK and EOF packets, and the status flags they carry.
#pragma once

#include <cstdint>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

// Capability flags used by the codecs.
inline constexpr std::uint32_t CLIENT_LONG_PASSWORD = 0x1;
inline constexpr std::uint32_t CLIENT_CONNECT_WITH_DB = 0x8;
inline constexpr std::uint32_t CLIENT_COMPRESS = 0x20;
inline constexpr std::uint32_t CLIENT_LOCAL_FILES = 0x80;
inline constexpr std::uint32_t CLIENT_PROTOCOL_41 = 0x200;
inline constexpr std::uint32_t CLIENT_SSL = 0x800;
inline constexpr std::uint32_t CLIENT_TRANSACTIONS = 0x2000;
inline constexpr std::uint32_t CLIENT_SECURE_CONNECTION = 0x8000;
inline constexpr std::uint32_t CLIENT_MULTI_STATEMENTS = 0x10000;
inline constexpr std::uint32_t CLIENT_MULTI_RESULTS = 0x20000;
inline constexpr std::uint32_t CLIENT_PS_MULTI_RESULTS = 0x40000;
inline constexpr std::uint32_t CLIENT_PLUGIN_AUTH = 0x80000;
inline constexpr std::uint32_t CLIENT_CONNECT_ATTRS = 0x100000;
inline constexpr std::uint32_t CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA = 0x200000;
inline constexpr std::uint32_t CLIENT_SESSION_TRACK = 0x800000;
inline constexpr std::uint32_t CLIENT_DEPRECATE_EOF = 0x1000000;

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
