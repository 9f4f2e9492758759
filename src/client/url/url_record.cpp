/*
 * Answers from one small table whether a scheme is special and which port it implies.
 */
#include "client/url/url_record.hpp"

namespace quillpost::client::url {

namespace {

struct SchemePort {
  std::string_view scheme;
  std::optional<std::uint16_t> port;
};

// "file" has no port but must stay listed: is_special_scheme goes by presence in the table, not by
// the port.
constexpr SchemePort special_schemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

}  // namespace

// The comparison is exact, so "HTTP" does not match; callers pass the scheme in lower case.
bool is_special_scheme(std::string_view scheme) {
  for (const auto& entry : special_schemes) {
    if (entry.scheme == scheme) return true;
  }
  return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& entry : special_schemes) {
    if (entry.scheme == scheme) return entry.port;
  }
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

}  // namespace quillpost::client::url
