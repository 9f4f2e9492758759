// A parsed URL: the URL record of the URL Standard.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillpost::client::url {

// An ASCII domain, already mapped by domain to ASCII.
struct Domain {
  std::string name;
  bool operator==(const Domain&) const = default;
};

// An IPv4 address as the 32-bit number the standard calls it.
struct Ipv4 {
  std::uint32_t value = 0;
  bool operator==(const Ipv4&) const = default;
};

// An IPv6 address as eight 16-bit pieces, most significant first.
struct Ipv6 {
  std::array<std::uint16_t, 8> pieces{};
  bool operator==(const Ipv6&) const = default;
};

// The host of a non-special URL: percent-encoded text, never interpreted.
struct OpaqueHost {
  std::string text;
  bool operator==(const OpaqueHost&) const = default;
};

// The empty host ("file:///x", "sc:///x").
struct EmptyHost {
  bool operator==(const EmptyHost&) const = default;
};

using Host = std::variant<Domain, Ipv4, Ipv6, OpaqueHost, EmptyHost>;

// A path that is a list of segments ("/a/b") or one opaque string ("mailto:x").
using Segments = std::vector<std::string>;
struct OpaquePath {
  std::string text;
  bool operator==(const OpaquePath&) const = default;
};
using Path = std::variant<Segments, OpaquePath>;

struct Url {
  std::string scheme;
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  Path path = Segments{};
  std::optional<std::string> query;     // percent-encoded, without "?"
  std::optional<std::string> fragment;  // percent-encoded, without "#"

  bool is_special() const;
  bool has_opaque_path() const { return std::holds_alternative<OpaquePath>(path); }
  // "A URL includes credentials if its username or password is not the empty string."
  bool includes_credentials() const { return !username.empty() || !password.empty(); }

  bool operator==(const Url&) const = default;
};

// "A special scheme is a scheme listed in the first column of the following table":
// ftp, file, http, https, ws, wss.
bool is_special_scheme(std::string_view scheme);

// The default port of a special scheme; none for file and for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace quillpost::client::url
