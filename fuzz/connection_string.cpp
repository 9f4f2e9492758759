// ConnectionOptions::parse on arbitrary bytes: it returns a record or a UrlError, never
// anything else, and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/options/connection_options.hpp"

using namespace quillpost::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed =
      ConnectionOptions::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed) {
    (void)host_text(parsed->host);
    (void)is_loopback(parsed->host);
    if (parsed->pool_min > parsed->pool_max) std::abort();
    // Trusted roots only where a mode checks the certificate; a certificate with its key.
    if (parsed->ssl_ca && parsed->ssl_mode != SslMode::VerifyCa &&
        parsed->ssl_mode != SslMode::VerifyIdentity)
      std::abort();
    if (parsed->ssl_cert.has_value() != parsed->ssl_key.has_value()) std::abort();
  } else if (parsed.error().kind() != ClientErrorKind::UrlError || parsed.error().text().empty()) {
    std::abort();
  }
  return 0;
}
