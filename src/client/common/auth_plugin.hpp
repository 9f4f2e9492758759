// An authentication method, as the greeting or an AuthSwitchRequest names it.
#pragma once

#include <string>

namespace quillpost::client {

enum class AuthMethod { OldPassword, ClearPassword, NativePassword, CachingSha2, Unknown };

// The name is kept as the server sent it for unknown methods, for the refusal's text.
struct AuthPlugin {
  AuthMethod method = AuthMethod::NativePassword;
  std::string name = "mysql_native_password";
};

}  // namespace quillpost::client
