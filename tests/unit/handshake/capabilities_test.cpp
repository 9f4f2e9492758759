/*
 * Checks the capability flags the client asks for, depending on database and compression. An empty
 * database name counts as none here.
 */
#include <gtest/gtest.h>

#include "client/handshake/capabilities.hpp"

namespace quillpost::client {
namespace {

TEST(ClientCapabilities, DatabaseAndCompressionAddTheirFlags) {
  struct Case {
    const char* name;
    std::optional<std::string> db_name;
    bool compress;
    std::uint32_t flags;
  };
  // The base is 0x1FA281; a database adds 0x08 and compression 0x20, so both together give
  // 0x1FA2A9.
  const Case cases[] = {
      {"neither", std::nullopt, false, 0x1FA281},
      {"database and compression", "app", true, 0x1FA2A9},
      {"database", "app", false, 0x1FA289},
      {"empty database", "", false, 0x1FA281},
      {"compression", std::nullopt, true, 0x1FA2A1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOptions options;
    options.db_name = c.db_name;
    options.compress = c.compress;
    EXPECT_EQ(client_capabilities(options), c.flags);
  }
}

}  // namespace
}  // namespace quillpost::client
