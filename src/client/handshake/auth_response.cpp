/*
 * Turns a password and the server's nonce into the bytes that the chosen authentication method
 * puts on the wire.
 */
#include "client/handshake/auth_response.hpp"

#include "client/handshake/auth_packets.hpp"

namespace quillpost::client {

Result<Bytes> auth_response(const AuthPlugin& plugin, std::string_view password, ByteView nonce) {
  Bytes data;
  // This returns before the switch, so an empty password sends no zero byte even for the methods
  // that otherwise append one.
  if (password.empty()) return data;
  switch (plugin.method) {
    case AuthMethod::OldPassword:
      // The pre-4.1 scramble needs nonce bytes to mix in; a switch without data has none.
      if (nonce.empty()) return fail(IoError::from_message(IoMessage::EmptyNonce));
      data = scramble_old(password, nonce);
      data.push_back(0);
      break;
    case AuthMethod::ClearPassword:
      append_bytes(data, as_bytes(password));
      data.push_back(0);
      break;
    case AuthMethod::NativePassword:
      data = scramble_native(password, nonce);
      break;
    case AuthMethod::CachingSha2:
      data = scramble_caching_sha2(password, nonce);
      break;
    // Unknown gives empty data and not an error; ServerConnection::continue_authentication is
    // where it is refused.
    case AuthMethod::Unknown:
      break;
  }
  return data;
}

}  // namespace quillpost::client
