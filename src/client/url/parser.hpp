// The basic URL parser of the URL Standard, for input without a base URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "client/url/parse_error.hpp"
#include "client/url/url_record.hpp"

namespace quillpost::client::url {

// Longer input is refused outright; positions inside a URL fit in 32 bits.
inline constexpr std::size_t max_input_length = std::numeric_limits<std::uint32_t>::max();

// Parses `input` (UTF-8; a byte that is not part of a valid sequence reads as U+FFFD, as a
// decoder would give it) into a URL record. Relative references fail, since there is no
// base to resolve them against.
std::expected<Url, ParseError> parse(std::string_view input);

}  // namespace quillpost::client::url
