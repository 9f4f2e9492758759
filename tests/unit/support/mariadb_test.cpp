#include "support/mariadb.hpp"

#include <gtest/gtest.h>

namespace quillpost::test {
namespace {

// The private server answers its superuser, and a restart keeps its data and its port.
TEST(PrivateMariaDb, AnswersAndSurvivesARestart) {
  QUILLPOST_REQUIRE_MARIADB(server);
  CommandResult before = server.admin_sql("SELECT @@port, @@max_allowed_packet");
  ASSERT_TRUE(before.ok()) << before.output;
  EXPECT_EQ(before.output, std::to_string(server.port) + "\t67108864");

  ASSERT_TRUE(
      server.admin_sql("CREATE TABLE IF NOT EXISTS " + server.db + ".restart_marker (id INT)")
          .ok());
  CommandResult restarted = server.restart();
  ASSERT_TRUE(restarted.ok()) << restarted.output;

  CommandResult after = server.admin_sql(
      "SELECT @@port, COUNT(*) FROM information_schema.tables WHERE table_name = "
      "'restart_marker'");
  ASSERT_TRUE(after.ok()) << after.output;
  EXPECT_EQ(after.output, std::to_string(server.port) + "\t1");
  EXPECT_TRUE(server.admin_sql("DROP TABLE " + server.db + ".restart_marker").ok());
}

TEST(PrivateMariaDb, ConnectionStrings) {
  MariaDbServer server{"127.0.0.1", 3307,     "/tmp/qp-x/mysqld.sock",
                       "quillpost", "p@ss:w", "quillpost_test",
                       "/tmp/qp-x", "mariadb"};
  EXPECT_EQ(server.tcp_connection_string(),
            "mysql://quillpost:p%40ss%3Aw@127.0.0.1:3307/quillpost_test");
  EXPECT_EQ(server.tcp_connection_string(no_password_account, "pool_min=1"),
            "mysql://qp_nopw@127.0.0.1:3307/quillpost_test?pool_min=1");
  EXPECT_EQ(server.socket_connection_string("compress=true"),
            "mysql://quillpost:p%40ss%3Aw@localhost/"
            "quillpost_test?socket=/tmp/qp-x/mysqld.sock&compress=true");
}

}  // namespace
}  // namespace quillpost::test
