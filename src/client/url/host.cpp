#include "client/url/host.hpp"

#include "client/common/utf8.hpp"
#include "client/url/code_points.hpp"
#include "client/url/idna.hpp"
#include "client/url/ipv4.hpp"
#include "client/url/ipv6.hpp"
#include "client/url/percent_encoding.hpp"

namespace quillpost::client::url {

std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque) {
  // "If input starts with U+005B ([), then: if input does not end with U+005D (]),
  // IPv6-unclosed validation error, return failure. Return the result of IPv6 parsing input
  // with its leading U+005B ([) and trailing U+005D (]) removed."
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') {
      return std::unexpected(ParseError::InvalidIpv6Address);
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(ParseError::InvalidIpv6Address);
    return Ipv6{*address};
  }

  // "If isOpaque is true, then return the result of opaque-host parsing input."
  if (is_opaque) {
    auto opaque = parse_opaque_host(input);
    if (!opaque) return std::unexpected(opaque.error());
    if (opaque->text.empty()) return EmptyHost{};
    return *std::move(opaque);
  }

  // The standard asserts a non-empty input here; callers outside the state machine (the
  // connection string's host parameter) can pass one, and no domain is empty.
  if (input.empty()) return std::unexpected(ParseError::EmptyHost);

  // "Let domain be the result of running UTF-8 decode without BOM on the percent-decoding
  // of input."
  const std::string domain = utf8_lossy(percent_decode(input));

  // "Let asciiDomain be the result of running domain to ASCII with domain and false."
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::unexpected(ParseError::InvalidInternationalDomainName);

  // "If asciiDomain contains a forbidden domain code point, domain-invalid-code-point
  // validation error, return failure."
  for (char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(c)) {
      return std::unexpected(ParseError::InvalidDomainCharacter);
    }
  }

  // "If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain."
  if (ends_in_a_number(*ascii_domain)) {
    auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::unexpected(ParseError::InvalidIpv4Address);
    return Ipv4{*address};
  }
  return Domain{*std::move(ascii_domain)};
}

std::expected<OpaqueHost, ParseError> parse_opaque_host(std::string_view input) {
  // "If input contains a forbidden host code point, host-invalid-code-point validation
  // error, return failure."
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) {
      return std::unexpected(ParseError::InvalidDomainCharacter);
    }
  }
  // "Return the result of running UTF-8 percent-encode on input using the C0 control
  // percent-encode set."
  return OpaqueHost{percent_encode(input, EncodeSet::C0Control)};
}

std::string serialize_host(const Host& host) {
  struct Visitor {
    std::string operator()(const Domain& d) const { return d.name; }
    std::string operator()(const Ipv4& a) const { return serialize_ipv4(a.value); }
    std::string operator()(const Ipv6& a) const {
      std::string out = "[";
      out += serialize_ipv6(a.pieces);
      out.push_back(']');
      return out;
    }
    std::string operator()(const OpaqueHost& h) const { return h.text; }
    std::string operator()(const EmptyHost&) const { return {}; }
  };
  return std::visit(Visitor{}, host);
}

}  // namespace quillpost::client::url
