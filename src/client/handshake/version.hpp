// The server version read from the greeting's version text, and the collation it decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/common/server_version.hpp"

namespace quillpost::client {

inline constexpr std::uint8_t collation_utf8mb4_general_ci = 45;
inline constexpr std::uint8_t collation_utf8_general_ci = 33;

std::optional<ServerVersion> parse_mysql_version(std::string_view text);
std::optional<ServerVersion> parse_mariadb_version(std::string_view text);

// 45 when the server version is 5.5.3 or later, else 33 (also when absent).
std::uint8_t collation_for(const std::optional<ServerVersion>& server_version);

}  // namespace quillpost::client
