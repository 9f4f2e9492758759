// A server version as read from the greeting's version text.
#pragma once

#include <compare>
#include <cstdint>

namespace quillpost::client {

struct ServerVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;
  auto operator<=>(const ServerVersion&) const = default;
};

}  // namespace quillpost::client
