// The server's request to continue with another authentication method (AuthSwitchRequest).
#pragma once

#include "client/common/auth_plugin.hpp"
#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

struct AuthSwitchRequest {
  AuthPlugin plugin;
  ByteView data;  // one trailing NUL already removed
};

// 0xFE, the method name up to a NUL, then the data.
Result<AuthSwitchRequest> parse_auth_switch_request(ByteView packet);

}  // namespace quillpost::client
