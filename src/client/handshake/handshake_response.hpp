// The client's answer to the greeting (HandshakeResponse41).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/bytes.hpp"

namespace quillpost::client {

inline constexpr std::uint32_t max_packet_size_announced = 16777216;

struct HandshakeResponse {
  std::uint32_t negotiated_capabilities = 0;
  std::uint8_t collation = 0;
  const std::optional<std::string>* user = nullptr;
  ByteView auth_data;
  const std::optional<std::string>* db_name = nullptr;
  std::string_view auth_plugin_name;
  ByteView connection_attributes;  // already encoded (length-prefixed as a whole)
};

// SSLRequest: the first 32 bytes of the HandshakeResponse41 that follows it inside TLS (the
// flags, which carry CLIENT_SSL, the announced packet size, the collation and the filler).
Bytes build_ssl_request(const HandshakeResponse& response);

// HandshakeResponse41 payload in the protocol's field order.
Bytes build_handshake_response(const HandshakeResponse& response);

}  // namespace quillpost::client
