// The authentication exchange after the client's first authentication data: switches,
// the caching_sha2_password fast and full paths, and the refusals.
#include "client/packet/server_connection.hpp"

#include "client/common/utf8.hpp"
#include "client/handshake/auth_switch.hpp"
#include "client/handshake/rsa_key.hpp"
#include "client/handshake/scramble.hpp"

namespace quillpost::client {

namespace {

constexpr std::uint8_t ok_header = 0x00;
// Marks a packet whose second byte says how caching_sha2_password goes on, with one of the two
// values below.
constexpr std::uint8_t auth_more_data = 0x01;
constexpr std::uint8_t auth_switch_header = 0xFE;
constexpr std::uint8_t fast_auth_success = 0x03;
constexpr std::uint8_t perform_full_authentication = 0x04;
// Sent by the client, unlike the other bytes here, which are read from the server's replies.
constexpr std::uint8_t request_public_key = 0x02;

// A missing password and an empty one both give an empty view. The view points into the options,
// so it must not outlive them.
std::string_view password_of(const ConnectionOptions& options) {
  return options.password ? std::string_view(*options.password) : std::string_view();
}

}  // namespace

// `switched` says whether this login has already changed method once. It is passed down so that a
// second switch request is refused, which also bounds the recursion through perform_switch. An
// unknown method fails before any reply is read, and its name, being raw server bytes, is made
// valid UTF-8 first.
Result<void> ServerConnection::continue_authentication(bool switched) {
  switch (auth_plugin_.method) {
    case AuthMethod::Unknown:
      return fail(DriverError::unknown_auth_plugin(utf8_lossy(auth_plugin_.name)));
    case AuthMethod::CachingSha2:
      return continue_caching_sha2(switched);
    default:
      return continue_with_scramble(switched);
  }
}

Result<void> ServerConnection::continue_with_scramble(bool switched) {
  auto packet = receive_packet();
  if (!packet) return fail(std::move(packet.error()));
  const ByteView reply = *packet;
  if (reply.empty()) return fail(DriverError::unexpected_packet());
  if (reply[0] == ok_header) {
    auto ok = receive_ok(reply);
    if (!ok) return fail(std::move(ok.error()));
    return {};
  }
  if (reply[0] == auth_switch_header && !switched) {
    // The single byte 0xFE is the old-style request for the pre-4.1 scramble, which
    // reuses the nonce of the greeting.
    if (reply.size() == 1) {
      // perform_switch assigns its data to nonce_, and assigning a vector from a range of itself
      // is not allowed, so the old nonce is passed as a copy.
      const Bytes nonce = nonce_;
      return perform_switch({AuthMethod::OldPassword, "mysql_old_password"}, nonce);
    }
    auto request = parse_auth_switch_request(reply);
    if (!request) return fail(std::move(request.error()));
    // The parsed data is only a view into the reply, so perform_switch gets bytes that do not
    // depend on the packet.
    const Bytes data(request->data.begin(), request->data.end());
    return perform_switch(std::move(request->plugin), data);
  }
  // Reached by a second switch request as well as by any other first byte.
  return fail(DriverError::unexpected_packet());
}

Result<void> ServerConnection::continue_caching_sha2(bool switched) {
  auto packet = receive_packet();
  if (!packet) return fail(std::move(packet.error()));
  const ByteView reply = *packet;
  if (reply.empty()) return fail(DriverError::unexpected_packet());
  switch (reply[0]) {
    case ok_header:
      // The server accepted the scramble outright; this OK packet is not parsed.
      return {};
    case auth_more_data:
      // The size is checked before the second byte is read. 0x01 0x03 means the scramble was
      // enough, yet a closing OK packet still follows and must be consumed, or the next read would
      // find it.
      if (reply.size() >= 2 && reply[1] == fast_auth_success) return receive_final_ok();
      if (reply.size() >= 2 && reply[1] == perform_full_authentication) {
        if (auto sent = send_full_authentication(); !sent) return sent;
        return receive_final_ok();
      }
      return fail(DriverError::unexpected_packet());
    case auth_switch_header:
      if (!switched) {
        auto request = parse_auth_switch_request(reply);
        if (!request) return fail(std::move(request.error()));
        const Bytes data(request->data.begin(), request->data.end());
        return perform_switch(std::move(request->plugin), data);
      }
      return fail(DriverError::unexpected_packet());
    default:
      return fail(DriverError::unexpected_packet());
  }
}

// Sends the password itself once the scramble was not enough, in clear or RSA-encrypted depending
// on the channel. The caller then waits for the final OK.
Result<void> ServerConnection::send_full_authentication() {
  const std::string_view password = password_of(options_);
  if (stream_.kind() == StreamKind::UnixSocket || stream_.encrypted()) {
    // A Unix-domain socket never leaves the machine, and TLS already hides what it carries,
    // so the password goes as it is.
    Bytes clear(password.begin(), password.end());
    // The zero byte ends the password on the wire, so an empty password is sent as this one byte.
    clear.push_back(0);
    return send_packet(clear);
  }
  const std::uint8_t request[] = {request_public_key};
  if (auto sent = send_packet(request); !sent) return sent;
  auto key_packet = receive_packet();
  if (!key_packet) return fail(std::move(key_packet.error()));
  // The first byte (normally 0x01) only marks the packet; the key follows it.
  const std::string pem =
      key_packet->empty() ? std::string() : std::string(as_text(key_packet->subspan(1)));
  // The XOR comes before the encryption and uses nonce_, which perform_switch has replaced if the
  // method was switched. The server undoes the two steps in reverse with the same nonce.
  auto mixed = xor_with_nonce(password, nonce_);
  if (!mixed) return fail(std::move(mixed.error()));
  auto encrypted = rsa_encrypt_password(pem, *mixed);
  if (!encrypted) return fail(std::move(encrypted.error()));
  return send_packet(*encrypted);
}

Result<void> ServerConnection::receive_final_ok() {
  auto packet = receive_packet();
  if (!packet) return fail(std::move(packet.error()));
  auto ok = receive_ok(*packet);
  if (!ok) return fail(std::move(ok.error()));
  return {};
}

// Both refusals come before nonce_ and auth_plugin_ change and before anything is sent. `data`
// must not be a view of nonce_, which is overwritten from it.
Result<void> ServerConnection::perform_switch(AuthPlugin plugin, ByteView data) {
  if (plugin.method == AuthMethod::OldPassword && options_.secure_auth) {
    return fail(DriverError::old_password_insecure());
  }
  if (plugin.method == AuthMethod::ClearPassword && !options_.enable_cleartext_plugin) {
    return fail(DriverError::unknown_auth_plugin("mysql_clear_password"));
  }
  // Stored before the response is built, because the response is computed from it and a later full
  // authentication reads it again.
  nonce_.assign(data.begin(), data.end());
  auth_plugin_ = std::move(plugin);

  auto response = auth_switch_response(auth_plugin_, options_.password, nonce_);
  if (!response) return fail(std::move(response.error()));
  if (auto sent = send_packet(*response); !sent) return sent;
  return continue_authentication(true);
}

}  // namespace quillpost::client
