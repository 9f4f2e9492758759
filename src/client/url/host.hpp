// The host parser and the host serializer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "client/url/parse_error.hpp"
#include "client/url/url_record.hpp"

namespace quillpost::client::url {

// The "host parser". `is_opaque` is true for the host of a non-special URL, which is kept
// as percent-encoded text; a special URL's host becomes an IPv4 address, an IPv6 address
// or an ASCII domain. Input in square brackets is always an IPv6 address.
std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque);

// The "opaque-host parser".
std::expected<OpaqueHost, ParseError> parse_opaque_host(std::string_view input);

// The "host serializer": IPv6 in square brackets, IPv4 in dotted decimal, text as held.
std::string serialize_host(const Host& host);

}  // namespace quillpost::client::url
