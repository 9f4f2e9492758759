#include "client/handshake/change_user.hpp"

#include "client/common/capability_flags.hpp"
#include "client/handshake/wire_strings.hpp"

namespace quillpost::client {

// COM_CHANGE_USER after its command byte: user, authentication data, database, character
// set, then the method name and the attributes when those capabilities are in use.
Bytes build_change_user(const ChangeUser& change_user) {
  Bytes out;
  append_null_terminated(out,
                         change_user.user ? optional_text(*change_user.user) : std::string_view{});
  append_auth_data(out, change_user.auth_data, change_user.capabilities & CLIENT_SECURE_CONNECTION);
  append_null_terminated(
      out, change_user.db_name ? optional_text(*change_user.db_name) : std::string_view{});
  append_le(out, change_user.collation, 2);
  if (change_user.capabilities & CLIENT_PLUGIN_AUTH)
    append_null_terminated(out, change_user.auth_plugin_name);
  if (change_user.capabilities & CLIENT_CONNECT_ATTRS)
    append_bytes(out, change_user.connection_attributes);
  return out;
}

}  // namespace quillpost::client
