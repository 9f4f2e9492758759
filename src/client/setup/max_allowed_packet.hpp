// The server's max_allowed_packet value as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillpost::client {

// An optional '+', then decimal digits (leading zeros allowed, at most 20 after them), not
// above 18446744073709551615 and not zero; nullopt for anything else.
std::optional<std::uint64_t> parse_max_allowed_packet(std::string_view text);

}  // namespace quillpost::client
