#include "client/options/connection_options.hpp"

#include <map>

#include "client/common/utf8.hpp"
#include "client/options/parameters.hpp"
#include "client/url/form_urlencoded.hpp"
#include "client/url/host.hpp"
#include "client/url/ipv4.hpp"
#include "client/url/ipv6.hpp"
#include "client/url/parser.hpp"
#include "client/url/percent_encoding.hpp"

namespace quillpost::client {

namespace {

constexpr std::string_view scheme = "mysql";

// Percent-decoded, then read as UTF-8 with U+FFFD for bad sequences; "+" stays "+".
std::string decode_component(std::string_view encoded) {
  return utf8_lossy(url::percent_decode(encoded));
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<ConnectionOptions> ConnectionOptions::parse(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail(UrlError::parse(url::reason(parsed.error())));
  const url::Url& u = *parsed;

  if (u.scheme != scheme) return fail(UrlError::unsupported_scheme(u.scheme));
  // "mysql:" and "mysql:localhost" have an opaque path: nothing names a server.
  if (u.has_opaque_path()) return fail(UrlError::invalid());

  ConnectionOptions options;
  options.user = non_empty(decode_component(u.username));
  options.password = non_empty(decode_component(u.password));

  // The host of a mysql URL is opaque text to the URL parser; it is read again as the host
  // of a special URL, which maps it to an address or a lower-case ASCII name.
  if (!u.host || std::holds_alternative<url::EmptyHost>(*u.host)) {
    return fail(UrlError::invalid());
  }
  auto host = options::parse_special_host(url::serialize_host(*u.host));
  if (!host) return fail(UrlError::invalid());
  options.host = *std::move(host);

  if (u.port) options.port = *u.port;

  const auto& segments = std::get<url::Segments>(u.path);
  if (!segments.empty()) options.db_name = non_empty(decode_component(segments.front()));

  // The last value of a repeated name wins.
  std::map<std::string, std::string> query;
  for (auto& [name, value] : url::parse_form_urlencoded(u.query.value_or(""))) {
    query.insert_or_assign(std::move(name), std::move(value));
  }
  for (const auto& [name, value] : query) {
    if (auto applied = options::apply_parameter(options, name, value); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }

  if (options.pool_min > options.pool_max) {
    return fail(UrlError::invalid_pool_constraints(options.pool_min, options.pool_max));
  }
  // A trusted root that no mode would use is a mistake to point out, not to ignore.
  if (options.ssl_ca &&
      (options.ssl_mode == SslMode::Disabled || options.ssl_mode == SslMode::Required)) {
    return fail(UrlError::ssl_ca_without_verification());
  }
  if (options.ssl_cert.has_value() != options.ssl_key.has_value()) {
    return fail(UrlError::ssl_cert_without_key());
  }
  return options;
}

}  // namespace quillpost::client
