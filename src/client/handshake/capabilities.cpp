#include "client/handshake/capabilities.hpp"

#include "client/common/capability_flags.hpp"

namespace quillpost::client {

namespace {

// Asked for on every connection. CLIENT_CONNECT_ATTRS is here because connection
// attributes are always sent.
constexpr std::uint32_t always_requested =
    CLIENT_LONG_PASSWORD | CLIENT_LOCAL_FILES | CLIENT_PROTOCOL_41 | CLIENT_TRANSACTIONS |
    CLIENT_SECURE_CONNECTION | CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS |
    CLIENT_PS_MULTI_RESULTS | CLIENT_PLUGIN_AUTH | CLIENT_CONNECT_ATTRS;
static_assert(always_requested == 0x1FA281);

}  // namespace

std::uint32_t client_capabilities(const ConnectionOptions& options) {
  std::uint32_t flags = always_requested;
  if (options.db_name && !options.db_name->empty()) flags |= CLIENT_CONNECT_WITH_DB;
  if (options.compress) flags |= CLIENT_COMPRESS;
  // With commands written behind a statement, a server that asked for a local file's contents
  // would take the next command for them; without the flag it refuses LOAD DATA LOCAL instead.
  if (options.pipeline_depth > 1) flags &= ~CLIENT_LOCAL_FILES;
  return flags;
}

}  // namespace quillpost::client
