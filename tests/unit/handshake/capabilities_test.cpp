/*
 * Builds connection options from a table of cases and compares the capability flags computed for
 * each with a literal value.
 */
#include <gtest/gtest.h>

#include "client/handshake/capabilities.hpp"

namespace quillpost::client {
namespace {

TEST(ClientCapabilities, DatabaseAndCompressionAddTheirFlagsAndPipeliningDropsLocalFiles) {
  struct Case {
    const char* name;
    // An empty name counts as no database: both give 0x1FA281.
    std::optional<std::string> db_name;
    bool compress;
    std::uint8_t pipeline_depth;
    std::uint32_t flags;
  };
  // From 0x1FA281, a database adds 0x08, compression adds 0x20 and a depth above 1 takes away
  // 0x80, so depth 64 with compression gives 0x1FA221.
  const Case cases[] = {
      {"neither", std::nullopt, false, 1, 0x1FA281},
      {"database and compression", "app", true, 1, 0x1FA2A9},
      {"database", "app", false, 1, 0x1FA289},
      {"empty database", "", false, 1, 0x1FA281},
      {"compression", std::nullopt, true, 1, 0x1FA2A1},
      {"pipelined: no CLIENT_LOCAL_FILES", std::nullopt, false, 2, 0x1FA201},
      {"pipelined with compression", std::nullopt, true, 64, 0x1FA221},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOptions options;
    options.db_name = c.db_name;
    options.compress = c.compress;
    options.pipeline_depth = c.pipeline_depth;
    // Compares the whole value, so a stray extra bit fails too.
    EXPECT_EQ(client_capabilities(options), c.flags);
  }
}

}  // namespace
}  // namespace quillpost::client
