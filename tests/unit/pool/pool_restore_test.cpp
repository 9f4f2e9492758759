// Giving back what a fresh login has after a USE: COM_RESET_CONNECTION and COM_INIT_DB are
// written together on return, their replies read at the next borrow, and any failure among
// them gives the connection up. (The roles, which only a real server can show, are in the
// isolation tests.)
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/common/command_bytes.hpp"
#include "client/pool/connection_pool.hpp"
#include "support/pool_script.hpp"
#include "unit/pool/client_writes.hpp"

namespace quillpost::test {
namespace {

using client::ConnectionPool;

const Bytes init_db_command = command_packet(client::COM_INIT_DB, pool_test_database);

// The server answers nothing until both commands have arrived: a return that waited for the
// reset's reply before writing COM_INIT_DB would hang here.
TEST(PoolRestore, UseIsUndoneByCommandsWrittenTogether) {
  ClientWrites writes;
  auto run = run_pool({PoolScript()
                           .query("USE other")
                           .expect(0, reset_command)
                           .expect(0, init_db_command)
                           .send(1, ok_packet())
                           .send(1, ok_packet())
                           .query("SELECT 2")
                           .reset()
                           .quit()},
                      "pool_min=1&check_health=false", {"USE other", "SELECT 2"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->failures, "");
  EXPECT_EQ(run->open_count, 1u);
  EXPECT_EQ(writes.transcript(), opening_lines(0) +
                                     "#0 COM_QUERY USE other\n#0 COM_RESET_CONNECTION\n"
                                     "#0 COM_INIT_DB app\n#0 COM_QUERY SELECT 2\n"
                                     "#0 COM_RESET_CONNECTION\n#0 COM_QUIT\n");
}

// A failure in any reply gives the connection up at the next borrow, which lends the next
// connection; a refused reset does not fall back to COM_CHANGE_USER, which would come after
// COM_INIT_DB.
TEST(PoolRestore, AnyFailedReplyGivesTheConnectionUp) {
  struct Case {
    const char* name;
    std::function<void(PoolScript&)> replies;
  };
  const Case cases[] = {
      {"reset refused",
       [](PoolScript& s) {
         s.send(1, err_packet(1047, "08S01", "Unknown command")).send(1, ok_packet()).quit();
       }},
      {"closed before the replies", [](PoolScript& s) { s.close(); }},
      {"COM_INIT_DB refused",
       [](PoolScript& s) {
         s.send(1, ok_packet()).send(1, err_packet(1049, "42000", "Unknown database 'app'")).quit();
       }},
      {"closed after the reset's reply", [](PoolScript& s) { s.send(1, ok_packet()).close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientWrites writes;
    PoolScript first(numbered(101));
    first.query("USE other").expect(0, reset_command).expect(0, init_db_command);
    c.replies(first);
    auto run = run_pool(
        {first,
         PoolScript(numbered(102)).query("SELECT 2").reset().query("SELECT 3").reset().quit()},
        "pool_min=2&check_health=false", {"USE other", "SELECT 2", "SELECT 3"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->failures, "");
    EXPECT_EQ(run->connection_ids, (std::vector<std::uint32_t>{101, 102, 102}));
  }
}

}  // namespace
}  // namespace quillpost::test
