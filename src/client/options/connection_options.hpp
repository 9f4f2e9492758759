// Everything the connection string sets, with the defaults and the fixed values of the
// settings it cannot reach.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/error/client_error.hpp"

namespace quillpost::client {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};  // network byte order
  bool operator==(const Ipv6Address&) const = default;
};

// A domain name (already normalised), an IPv4 or an IPv6 address.
using Host = std::variant<std::string, Ipv4Address, Ipv6Address>;

// The host as the transport names it: a domain as held, dotted decimal, or the IPv6 text
// form without brackets.
std::string host_text(const Host& host);

// 127.0.0.0/8, ::1, or exactly the name "localhost".
bool is_loopback(const Host& host);

// How far the stream to the server is secured. Only the verify modes check the certificate;
// there is no mode that falls back to plain text, since anyone in the middle could force it.
enum class SslMode {
  Disabled,        // plain text, as a server without TLS needs
  Required,        // TLS or fail; any certificate is accepted
  VerifyCa,        // the chain must lead to a trusted root and be within its validity
  VerifyIdentity,  // also the host's name or address must be the certificate's
};

// A duration held as whole seconds plus nanoseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Duration&) const = default;
};

struct ConnectionOptions {
  Host host = std::string("localhost");
  std::uint16_t port = 3306;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> db_name;
  std::optional<std::string> socket;
  bool prefer_socket = true;
  bool secure_auth = true;
  bool enable_cleartext_plugin = false;
  bool compress = false;
  std::uint64_t stmt_cache_size = 32;
  std::optional<Duration> tcp_connect_timeout_ms;
  std::optional<std::uint32_t> tcp_keepalive_time_ms;
  std::optional<std::uint32_t> tcp_keepalive_probe_interval_secs;
  std::optional<std::uint32_t> tcp_keepalive_probe_count;
  std::optional<std::uint32_t> tcp_user_timeout_ms;
  std::uint64_t pool_min = 10;
  std::uint64_t pool_max = 100;
  bool reset_connection = true;
  bool check_health = true;
  // Datagrams whose statements may be in flight on one connection at once; 1 writes nothing
  // behind an unread reply.
  std::uint8_t pipeline_depth = 1;
  static constexpr std::uint64_t max_pipeline_depth = 64;
  SslMode ssl_mode = SslMode::Disabled;
  // PEM files, read when the pool is created, never by the parse.
  std::optional<std::string> ssl_ca;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;

  // Not from the connection string: the program's first command-line argument, sent to the
  // server as the "program_name" connection attribute. The pool's creator passes it in.
  std::string program_name;

  // Settings nothing can change: TCP_NODELAY is always on, reads and writes wait without
  // limit, the socket is never bound locally, no extra capability
  // flags, connection attributes are sent with none added, no init statements, and no
  // LOCAL INFILE handler.
  static constexpr bool tcp_nodelay = true;

  // Parses a connection string. Pure: opens nothing and resolves no names.
  static Result<ConnectionOptions> parse(std::string_view text);

  bool operator==(const ConnectionOptions&) const = default;
};

}  // namespace quillpost::client
