// Why the URL parser gave up on an input.
//
// The URL Standard names many validation errors, but only some of them are failures; those
// collapse into the few reasons below, which are what the user reads.
#pragma once

#include <string_view>

namespace quillpost::client::url {

enum class ParseError {
  EmptyHost,                       // "empty host"
  InvalidInternationalDomainName,  // "invalid international domain name"
  InvalidPort,                     // "invalid port number"
  InvalidIpv4Address,              // "invalid IPv4 address"
  InvalidIpv6Address,              // "invalid IPv6 address"
  InvalidDomainCharacter,          // "invalid domain character"
  RelativeUrlWithoutBase,          // "relative URL without a base"
  Overflow,                        // "URLs more than 4 GB are not supported"
};

std::string_view reason(ParseError error);

}  // namespace quillpost::client::url
