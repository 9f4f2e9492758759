// The server's greeting, and the response built from whatever it accepted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "client/common/capability_flags.hpp"
#include "client/handshake/capabilities.hpp"
#include "client/handshake/greeting.hpp"
#include "client/handshake/handshake_response.hpp"
#include "client/handshake/scramble.hpp"
#include "client/handshake/version.hpp"
#include "client/packet/ok_packet.hpp"

using namespace quillpost::client;

// A broken expectation ends in std::abort, which the fuzzer records as a crash; refusing the input
// is a normal result and returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView packet(data, size);

  // The version readings must hold for any text, not only for a greeting's.
  for (auto version :
       {parse_mysql_version(as_text(packet)), parse_mariadb_version(as_text(packet))})
    if (version && (version->major > 99 || version->minor > 99 || version->patch > 999))
      std::abort();

  auto greeting = parse_greeting(packet);
  if (!greeting) {
    if (greeting.error().text().empty()) std::abort();
    return 0;
  }
  if (greeting->protocol_version != 10) std::abort();
  if (!(greeting->capabilities & CLIENT_PROTOCOL_41)) std::abort();
  // The bits that count as unknown depend on the server's kind, so the mask is chosen by what the
  // greeting said about MariaDB.
  if (greeting->status_flags & unknown_status_bits(greeting->mariadb_version)) std::abort();
  if (greeting->nonce.size() != nonce_length) std::abort();
  if (greeting->auth_plugin_name.has_value() != bool(greeting->capabilities & CLIENT_PLUGIN_AUTH))
    std::abort();

  ConnectionOptions options;
  options.user = "user";
  options.password = "password";
  options.db_name = "db";
  const AuthPlugin plugin = initial_auth_plugin(*greeting);
  const Bytes auth_data = initial_auth_data(plugin, options.password, greeting->nonce);
  const Bytes attributes = {0};
  // Only flags that both sides have stay set. The response is given the addresses of options.user
  // and options.db_name, so options must stay alive until the packet is built.
  HandshakeResponse response{client_capabilities(options) & greeting->capabilities,
                             collation_for(greeting->server_version),
                             &options.user,
                             auth_data,
                             &options.db_name,
                             plugin.name,
                             attributes};
  const Bytes sent = build_handshake_response(response);
  // Fixed head, "user\0", the authentication field, "db\0", the method name and its NUL.
  const bool secure = response.negotiated_capabilities & CLIENT_SECURE_CONNECTION;
  // The secure form is one length byte and the data. Otherwise the field ends at the first zero
  // byte or at the end of the data, plus one for the terminator: 41 42 00 43 gives 2 + 1 = 3
  // bytes.
  const std::size_t auth_field =
      secure ? 1 + auth_data.size()
             : static_cast<std::size_t>(std::find(auth_data.begin(), auth_data.end(), 0) -
                                        auth_data.begin()) +
                   1;
  // With 20 bytes of secure data and mysql_native_password (21 characters) this is 32 + 5 + 21 + 3
  // + 21 + 1 + 1 = 84.
  if (sent.size() != 32 + 5 + auth_field + 3 + plugin.name.size() + 1 + attributes.size())
    std::abort();
  return 0;
}
