// IPv4 addresses in every form the URL Standard accepts: one to four parts, each decimal,
// octal (leading "0") or hexadecimal (leading "0x").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost::client::url {

// The "IPv4 parser"; nullopt on failure.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);

// The "ends in a number checker": whether a domain must be read as an IPv4 address.
bool ends_in_a_number(std::string_view input);

// Dotted decimal.
std::string serialize_ipv4(std::uint32_t address);

}  // namespace quillpost::client::url
