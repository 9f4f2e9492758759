// The authentication data a method sends for a password, after a switch and in
// COM_CHANGE_USER.
#pragma once

#include <string_view>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"
#include "client/packet/server_connection.hpp"

namespace quillpost::client {

// The method's scramble, or the password in clear, with the trailing zero byte where the
// method has one; nothing for an empty password or an unknown method.
Result<Bytes> auth_response(const AuthPlugin& plugin, std::string_view password, ByteView nonce);

}  // namespace quillpost::client
