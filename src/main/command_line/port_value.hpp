// Reading the --port value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillpost {

// Reads a signed 64-bit decimal integer (optional sign, ASCII digits, nothing else) and checks
// that it is a port. The error is the reason shown after "invalid value '...' for '--port
// <PORT>': ". The text must already be valid UTF-8.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);

}  // namespace quillpost
