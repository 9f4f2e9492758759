// TEMPORARY stand-in for the connection-string parser so the front end links on its own
// branch. Delete when the real parser is merged.
#include "client/options/connection_options.hpp"

namespace quillpost::client {

Result<ConnectionOptions> ConnectionOptions::parse(std::string_view text) {
  if (text.empty()) return fail(UrlError::invalid());
  return ConnectionOptions{};
}

}  // namespace quillpost::client
