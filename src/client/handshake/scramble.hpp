// The authentication data of each method: the scrambles of the password with the nonce.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/common/auth_plugin.hpp"
#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

// mysql_native_password: SHA1(password) XOR SHA1(nonce + SHA1(SHA1(password))); 20 bytes.
// caching_sha2_password: SHA256(password) XOR SHA256(SHA256(SHA256(password)) + nonce); 32 bytes.
// mysql_old_password: the pre-4.1 scramble over the first 8 nonce bytes; 8 bytes.
// All give no bytes for an empty password.
Bytes scramble_native(std::string_view password, ByteView nonce);
Bytes scramble_caching_sha2(std::string_view password, ByteView nonce);
Bytes scramble_old(std::string_view password, ByteView nonce);

// The authentication data of `method` for `password` (absent or empty: none), as sent in the
// HandshakeResponse41 (native 20 bytes, caching_sha2 32 bytes, old 8 bytes, clear the
// password's bytes, unknown none).
Bytes initial_auth_data(const AuthPlugin& plugin, const std::optional<std::string>& password,
                        ByteView nonce);

// The packet that answers an AuthSwitchRequest, and the data of COM_CHANGE_USER: as
// initial_auth_data, with a zero byte after the old scramble and after the clear-text password.
// Absent or empty password: no bytes. An empty nonce for the old method gives
// IoMessage::EmptyNonce.
Result<Bytes> auth_switch_response(const AuthPlugin& plugin,
                                   const std::optional<std::string>& password, ByteView nonce);

}  // namespace quillpost::client
