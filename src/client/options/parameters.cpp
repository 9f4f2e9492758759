/*
 * Turns one decoded name and value of a connection string into a write to one field of
 * ConnectionOptions. apply_parameter looks the name up in a constant table, and the type of the
 * entry's target then picks the value syntax, or a setter reads the value itself. The readers and
 * setters report a refused value only as false or nullopt; apply_parameter turns that into an
 * error that carries the text. A refused value leaves its field as it was. Rules that span several
 * fields are not checked here but in ConnectionOptions::parse, once the whole query is applied.
 */
#include "client/options/parameters.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "client/common/ascii_case.hpp"
#include "client/url/host.hpp"

namespace quillpost::client::options {

namespace {

// The width of the field sets the limit, so the cast below cannot lose bits: a 16-bit port takes
// "65535" and refuses "65536".
template <typename Int>
bool set_unsigned(Int& field, const std::string& value) {
  auto number = parse_unsigned(value, sizeof(Int) * 8);
  if (!number) return false;
  field = static_cast<Int>(*number);
  return true;
}

// Chosen over the template above for optional fields. The number is read into a local first, so a
// refused value does not leave the optional holding 0.
template <typename Int>
bool set_unsigned(std::optional<Int>& field, const std::string& value) {
  Int number = 0;
  if (!set_unsigned(number, value)) return false;
  field = number;
  return true;
}

bool set_boolean(bool& field, const std::string& value) {
  auto flag = parse_boolean(value);
  if (!flag) return false;
  field = *flag;
  return true;
}

// Any text is a valid value.
bool set_text(std::optional<std::string>& field, const std::string& value) {
  // An empty value is stored as an empty string, not as an absent one.
  field = value;
  return true;
}

// Every accepted value asks for compression; the level never depends on it.
bool set_compress(ConnectionOptions& o, const std::string& value) {
  // No value turns compression off: "0" is a number and sets the flag, while "false" is refused.
  if (value == "fast" || value == "best" || value == "true" ||
      parse_unsigned(value, 32).has_value()) {
    o.compress = true;
    return true;
  }
  return false;
}

bool set_host(ConnectionOptions& o, const std::string& value) {
  // A text the host parser refuses (such as a bare IPv6 address) is still a usable name
  // for the resolver, so it is kept as written rather than refused.
  auto host = parse_special_host(value);
  // ConnectionOptions::parse applies the query after it has stored the URL's own host, so this
  // replaces that host.
  o.host = host ? *std::move(host) : Host(value);
  return true;
}

bool set_connect_timeout(ConnectionOptions& o, const std::string& value) {
  std::uint64_t ms = 0;
  if (!set_unsigned(ms, value)) return false;
  // Whole seconds and the rest in nanoseconds: 1500 gives 1 and 500000000. The rest is at most
  // 999000000, which fits 32 bits.
  o.tcp_connect_timeout_ms = Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1000000)};
  return true;
}

// Statements in flight on one connection: 1 (one at a time) to 64; no other value means
// anything, so any other is refused rather than clamped.
bool set_pipeline_depth(ConnectionOptions& o, const std::string& value) {
  // Eight bits already refuse "300"; the range check then refuses "0" and "65", so the cast is
  // exact.
  auto depth = parse_unsigned(value, 8);
  if (!depth || *depth < 1 || *depth > ConnectionOptions::max_pipeline_depth) return false;
  o.pipeline_depth = static_cast<std::uint8_t>(*depth);
  return true;
}

// Read without regard to ASCII case, so that the spellings of providers' documentation
// (REQUIRED, VERIFY_IDENTITY) work as they are pasted.
bool set_ssl_mode(ConnectionOptions& o, const std::string& value) {
  static constexpr std::pair<std::string_view, SslMode> modes[] = {
      {"disabled", SslMode::Disabled},
      {"required", SslMode::Required},
      {"verify_ca", SslMode::VerifyCa},
      {"verify_identity", SslMode::VerifyIdentity},
  };
  for (const auto& [name, mode] : modes) {
    if (ascii_equal_ignoring_case(value, name)) {
      o.ssl_mode = mode;
      return true;
    }
  }
  // Refusing an unknown name matters because the field's default is Disabled: a misspelt mode
  // fails the parse instead of leaving the stream in plain text.
  return false;
}

// What a parameter writes: a field of one of the common value syntaxes, or a setter of its
// own for the parameters whose syntax or field is particular.
using Target =
    std::variant<std::optional<std::string> ConnectionOptions::*, bool ConnectionOptions::*,
                 std::uint16_t ConnectionOptions::*, std::uint64_t ConnectionOptions::*,
                 std::optional<std::uint32_t> ConnectionOptions::*,
                 bool (*)(ConnectionOptions&, const std::string&)>;

struct Parameter {
  std::string_view name;
  Target target;
};

// Names match exactly, case included. A field needs only a row here when its type is one of
// Target's member pointers; pipeline_depth is 8 bits wide and ssl_mode an enum, so both go through
// setters.
constexpr Parameter parameters[] = {
    {"user", &ConnectionOptions::user},
    {"password", &ConnectionOptions::password},
    {"host", set_host},
    {"port", &ConnectionOptions::port},
    {"socket", &ConnectionOptions::socket},
    {"db_name", &ConnectionOptions::db_name},
    {"prefer_socket", &ConnectionOptions::prefer_socket},
    {"secure_auth", &ConnectionOptions::secure_auth},
    {"enable_cleartext_plugin", &ConnectionOptions::enable_cleartext_plugin},
    {"compress", set_compress},
    {"stmt_cache_size", &ConnectionOptions::stmt_cache_size},
    {"tcp_connect_timeout_ms", set_connect_timeout},
    {"tcp_keepalive_time_ms", &ConnectionOptions::tcp_keepalive_time_ms},
    {"tcp_keepalive_probe_interval_secs", &ConnectionOptions::tcp_keepalive_probe_interval_secs},
    {"tcp_keepalive_probe_count", &ConnectionOptions::tcp_keepalive_probe_count},
    {"tcp_user_timeout_ms", &ConnectionOptions::tcp_user_timeout_ms},
    {"pool_min", &ConnectionOptions::pool_min},
    {"pool_max", &ConnectionOptions::pool_max},
    {"reset_connection", &ConnectionOptions::reset_connection},
    {"check_health", &ConnectionOptions::check_health},
    {"pipeline_depth", set_pipeline_depth},
    {"ssl_mode", set_ssl_mode},
    {"ssl_ca", &ConnectionOptions::ssl_ca},
    {"ssl_cert", &ConnectionOptions::ssl_cert},
    {"ssl_key", &ConnectionOptions::ssl_key},
};

// Overload resolution on the held pointer type picks the syntax. An alternative added to Target
// without an overload here does not compile.
bool apply(const Target& target, ConnectionOptions& o, const std::string& value) {
  struct Visitor {
    ConnectionOptions& o;
    const std::string& value;
    bool operator()(std::optional<std::string> ConnectionOptions::*f) const {
      return set_text(o.*f, value);
    }
    bool operator()(bool ConnectionOptions::*f) const { return set_boolean(o.*f, value); }
    bool operator()(std::uint16_t ConnectionOptions::*f) const { return set_unsigned(o.*f, value); }
    bool operator()(std::uint64_t ConnectionOptions::*f) const { return set_unsigned(o.*f, value); }
    bool operator()(std::optional<std::uint32_t> ConnectionOptions::*f) const {
      return set_unsigned(o.*f, value);
    }
    bool operator()(bool (*set)(ConnectionOptions&, const std::string&)) const {
      return set(o, value);
    }
  };
  return std::visit(Visitor{o, value}, target);
}

Host from_url_host(const url::Host& host) {
  if (const auto* v4 = std::get_if<url::Ipv4>(&host)) {
    Ipv4Address address;
    for (int i = 0; i < 4; ++i) {
      // Most significant byte first: 0x7F000001 becomes 127, 0, 0, 1.
      address.octets[i] = static_cast<std::uint8_t>(v4->value >> (24 - 8 * i));
    }
    return address;
  }
  if (const auto* v6 = std::get_if<url::Ipv6>(&host)) {
    Ipv6Address address;
    for (int i = 0; i < 8; ++i) {
      // Each 16-bit piece is split high byte first to give network order: 0x2001 becomes 0x20,
      // 0x01.
      address.octets[2 * i] = static_cast<std::uint8_t>(v6->pieces[i] >> 8);
      address.octets[2 * i + 1] = static_cast<std::uint8_t>(v6->pieces[i] & 0xFF);
    }
    return address;
  }
  if (const auto* domain = std::get_if<url::Domain>(&host)) return domain->name;
  // The special-URL host parser yields no other kind.
  return std::string();
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned bits) {
  // Only one sign is dropped: in "++5" the second fails the digit test, and "+" alone is left
  // empty and refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its maximum from
  // numeric_limits.
  const std::uint64_t max =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never passes max or wraps. With 16 bits, after 6553 a 5
    // passes since (65535 - 5) / 10 is 6553, but a 6 gives 6552 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<bool> parse_boolean(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// The callers treat nullopt differently: ConnectionOptions::parse fails, while set_host keeps the
// text as a name.
std::optional<Host> parse_special_host(std::string_view text) {
  auto host = url::parse_host(text, /*is_opaque=*/false);
  if (!host) return std::nullopt;
  return from_url_host(*host);
}

Result<void> apply_parameter(ConnectionOptions& options, const std::string& name,
                             const std::string& value) {
  for (const auto& parameter : parameters) {
    if (parameter.name != name) continue;
    if (!apply(parameter.target, options, value)) {
      // The value goes first here, the reverse of this function's own parameter order.
      return fail(UrlError::invalid_parameter_value(value, name));
    }
    return {};
  }
  return fail(UrlError::unknown_parameter(name));
}

}  // namespace quillpost::client::options
