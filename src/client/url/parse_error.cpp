/*
 * Turns each parse failure into fixed text for the user; the views point at string literals, so
 * they never dangle.
 */
#include "client/url/parse_error.hpp"

namespace quillpost::client::url {

std::string_view reason(ParseError error) {
  switch (error) {
    case ParseError::EmptyHost:
      return "empty host";
    case ParseError::InvalidInternationalDomainName:
      return "invalid international domain name";
    // Covers both a stray non-digit and a value above 65535.
    case ParseError::InvalidPort:
      return "invalid port number";
    case ParseError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter:
      return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  // Reached only by values outside the enumerators; omitting a default lets compilers warn about
  // an unhandled one.
  return {};
}

}  // namespace quillpost::client::url
