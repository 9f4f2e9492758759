// The command bytes of the MySQL protocol that this client sends.
#pragma once

#include <cstdint>

namespace quillpost::client {

inline constexpr std::uint8_t COM_QUIT = 0x01;
inline constexpr std::uint8_t COM_INIT_DB = 0x02;
inline constexpr std::uint8_t COM_QUERY = 0x03;
inline constexpr std::uint8_t COM_PING = 0x0E;
inline constexpr std::uint8_t COM_CHANGE_USER = 0x11;
inline constexpr std::uint8_t COM_RESET_CONNECTION = 0x1F;

}  // namespace quillpost::client
