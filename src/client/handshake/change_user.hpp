// COM_CHANGE_USER, the login again on a connection already open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/bytes.hpp"

namespace quillpost::client {

// COM_CHANGE_USER payload (without the command byte).
struct ChangeUser {
  const std::optional<std::string>* user = nullptr;
  ByteView auth_data;
  const std::optional<std::string>* db_name = nullptr;
  std::uint8_t collation = 0;
  std::string_view auth_plugin_name;
  ByteView connection_attributes;
  std::uint32_t capabilities = 0;
};
Bytes build_change_user(const ChangeUser& change_user);

}  // namespace quillpost::client
