#include "client/handshake/auth_switch.hpp"

#include "client/handshake/greeting.hpp"

namespace quillpost::client {

namespace {

constexpr std::uint8_t auth_switch_header = 0xFE;

}  // namespace

Result<AuthSwitchRequest> parse_auth_switch_request(ByteView packet) {
  ByteReader reader(packet);
  auto header = reader.read_u8();
  if (!header) return fail(IoError::from_message(IoMessage::NotEnoughData));
  if (*header != auth_switch_header)
    return fail(IoError::from_message(IoMessage::InvalidAuthSwitchHeader));
  auto name = reader.read_null_terminated();
  if (!name) return fail(IoError::from_message(IoMessage::NoNullTerminator));

  AuthSwitchRequest request{auth_plugin_from_name(*name), reader.rest()};
  // The server ends the new nonce with a NUL that is not part of it.
  if (!request.data.empty() && request.data.back() == 0)
    request.data = request.data.first(request.data.size() - 1);
  return request;
}

}  // namespace quillpost::client
