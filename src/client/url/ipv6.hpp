// IPv6 addresses: the text between the square brackets of a host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost::client::url {

using Ipv6Pieces = std::array<std::uint16_t, 8>;

// The "IPv6 parser": eight pieces, "::" compression, a trailing embedded IPv4 address.
std::optional<Ipv6Pieces> parse_ipv6(std::string_view input);

// The "IPv6 serializer": lower-case hex, the first longest run of two or more zero pieces
// compressed to "::", no brackets.
std::string serialize_ipv6(const Ipv6Pieces& address);

}  // namespace quillpost::client::url
