// HandshakeV10 packets for the tests: a real capture and a builder for the variants no
// server at hand sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/common/bytes.hpp"
#include "client/common/capability_flags.hpp"
#include "support/test_bytes.hpp"

namespace quillpost::client::testing {

using test::bytes_of;
using test::concat;
using test::from_hex;

// The first packet of a TCP connection to MariaDB 10.11.19 (Debian 12 package
// 1:10.11.19-0+deb12u1), started in a throwaway data directory with mariadb-install-db and
// read with a Python socket. Its nonce was accepted by that server for the account
// qp/"secret" with the native scramble computed by Python's hashlib.
inline Bytes mariadb_10_11_greeting() {
  return from_hex(
      "0a"                                                                   // protocol 10
      "352e352e352d31302e31312e31392d4d6172696144422d302b64656231327531 00"  // version
      "0a000000"                                                             // connection id
      "3c2f737823405b27"                                                     // auth data 1
      "00"                                                                   // filler
      "fef7"                                                                 // capabilities lo
      "2d"                                                                   // charset
      "0200"                                                                 // status flags
      "ff81"                                                                 // capabilities hi
      "15"                                                                   // auth data len
      "000000000000 1d000000"                                                // reserved
      "4e355d55715a5061764e607a 00"                                          // auth data 2
      "6d7973716c5f6e61746976655f70617373776f7264 00");                      // plugin name
}
inline constexpr std::uint32_t mariadb_10_11_capabilities = 0x81FFF7FE;
inline Bytes mariadb_10_11_nonce() {
  return from_hex("3c2f737823405b27 4e355d55715a5061764e607a");
}

// A greeting assembled from fields; by default a MySQL 8.0 server offering everything this
// client asks for.
struct GreetingFields {
  std::uint8_t protocol_version = 10;
  std::string version = "8.0.36";
  std::uint32_t connection_id = 7;
  Bytes auth_data_1 = bytes_of("ABCDEFGH");
  std::uint32_t capabilities = 0x1FA2A9 | CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA;
  std::uint8_t charset = 255;
  std::uint16_t status_flags = 0x0002;
  std::uint8_t auth_data_length = 21;
  Bytes auth_data_2 = concat({bytes_of("IJKLMNOPQRST"), Bytes{0}});  // written when SECURE
  std::optional<Bytes> plugin_name = concat({bytes_of("caching_sha2_password"), Bytes{0}});

  Bytes build() const {
    Bytes out;
    out.reserve(256);  // also keeps GCC 12 from a false -Warray-bounds on the appends
    out.push_back(protocol_version);
    append_bytes(out, as_bytes(version));
    out.push_back(0);
    append_le(out, connection_id, 4);
    append_bytes(out, auth_data_1);
    out.push_back(0);
    append_le(out, capabilities & 0xFFFF, 2);
    out.push_back(charset);
    append_le(out, status_flags, 2);
    append_le(out, capabilities >> 16, 2);
    out.push_back(auth_data_length);
    out.insert(out.end(), 10, 0);
    if (capabilities & CLIENT_SECURE_CONNECTION) append_bytes(out, auth_data_2);
    if (plugin_name) append_bytes(out, *plugin_name);
    return out;
  }
};

}  // namespace quillpost::client::testing
