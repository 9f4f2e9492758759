// The capability flags of the MySQL protocol that this client asks for, finds in a greeting
// or reads packets by.
#pragma once

#include <cstdint>

namespace quillpost::client {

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
// MariaDB's progress reports, sent as ERR packets with code 0xFFFF.
inline constexpr std::uint32_t CLIENT_PROGRESS_OBSOLETE = 0x20000000;

}  // namespace quillpost::client
