// The pool against the private MariaDB server: rotation, reset on return, and connections
// the server drops while they are idle.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/pool/connection_pool.hpp"
#include "client/query/query_reply.hpp"
#include "support/mariadb.hpp"

namespace quillpost::test {
namespace {

using client::BorrowedConnection;
using client::ConnectionPool;

// The first column of the first row as text; nullopt for NULL. Fails the test on an error.
std::optional<std::string> select_one(client::ServerConnection& connection, std::string_view sql) {
  auto reply = connection.query(sql);
  EXPECT_TRUE(reply) << sql << ": " << reply.error().text();
  if (!reply) return std::nullopt;
  auto row = reply->next_row();
  EXPECT_TRUE(row && *row && !(*row)->empty()) << sql;
  std::optional<std::string> value;
  if (row && *row && !(*row)->empty() && (**row)[0])
    value = std::string(client::as_text(*(**row)[0]));
  reply->drain();
  return value;
}

std::string connection_id(client::ServerConnection& connection) {
  return select_one(connection, "SELECT CONNECTION_ID()").value_or("");
}

class PoolTest : public MariaDbTest {
 protected:
  client::Result<ConnectionPool> create(std::string_view parameters) {
    return ConnectionPool::create(server().tcp_connection_string(parameters));
  }

  // The id of the connection a borrow lends, returned at once.
  std::string next_id(ConnectionPool& pool) {
    auto connection = pool.borrow();
    EXPECT_TRUE(connection) << connection.error().text();
    return connection ? connection_id(**connection) : "";
  }

  // Kills a connection from the admin session and waits until the server has let it go,
  // so the pool meets a connection that is already dead.
  void kill(const std::string& id) {
    CommandResult killed = server().admin_sql("KILL CONNECTION " + id);
    ASSERT_TRUE(killed.ok()) << killed.output;
    constexpr int max_checks = 500;
    for (int check = 0; check < max_checks; ++check) {
      CommandResult left = server().admin_sql(
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id);
      ASSERT_TRUE(left.ok()) << left.output;
      if (left.output == "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "connection " << id << " is still listed after KILL";
  }
};

TEST_F(PoolTest, SuccessiveBorrowsRotateOverTheConnections) {
  auto created = create("pool_min=3");
  ASSERT_TRUE(created) << created.error().text();
  ConnectionPool& pool = *created;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(next_id(pool));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.begin() + 3).size(), 3u);
  EXPECT_EQ(ids[3], ids[0]);
  EXPECT_EQ(pool.open_count(), 3u);
}

// A user variable set in one borrow is gone the next time the connection is lent, unless
// reset_connection is off.
TEST_F(PoolTest, ReturnResetsTheSessionUnlessTurnedOff) {
  struct Case {
    const char* parameters;
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {"pool_min=1", std::nullopt},
      {"pool_min=1&reset_connection=false", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    auto created = create(c.parameters);
    ASSERT_TRUE(created) << created.error().text();
    ConnectionPool& pool = *created;
    std::string first_id;
    {
      auto connection = pool.borrow();
      ASSERT_TRUE(connection) << connection.error().text();
      first_id = connection_id(**connection);
      ASSERT_TRUE((*connection)->query("SET @kept = 42"));
    }
    auto connection = pool.borrow();
    ASSERT_TRUE(connection) << connection.error().text();
    EXPECT_EQ(connection_id(**connection), first_id);
    EXPECT_EQ(select_one(**connection, "SELECT @kept"), c.seen);
  }
}

// COM_CHANGE_USER as the pool builds it, accepted by a real server: the session starts over.
TEST_F(PoolTest, ChangeUserStartsTheSessionOver) {
  auto created = create("pool_min=1");
  ASSERT_TRUE(created) << created.error().text();
  ConnectionPool& pool = *created;
  auto connection = pool.borrow();
  ASSERT_TRUE(connection) << connection.error().text();
  ASSERT_TRUE((*connection)->query("SET @kept = 42"));
  auto changed = (*connection)->change_user();
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(select_one(**connection, "SELECT @kept"), std::nullopt);
  EXPECT_EQ(select_one(**connection, "SELECT DATABASE()"), server().db);
}

// The server kills the connection at the front of the queue while it is idle.
TEST_F(PoolTest, KilledIdleConnectionIsGivenUpAtTheNextBorrow) {
  auto created = create("pool_min=2");
  ASSERT_TRUE(created) << created.error().text();
  ConnectionPool& pool = *created;
  const std::string first = next_id(pool);
  const std::string second = next_id(pool);
  ASSERT_NE(first, second);
  kill(first);

  testing::internal::CaptureStderr();
  EXPECT_EQ(next_id(pool), second);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pool.open_count(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
}

// Without the ping the dead connection is lent: the statement fails with the connection's
// error, the reset on return fails and gives it up, and the next borrow gets the next one.
TEST_F(PoolTest, KilledIdleConnectionWithoutHealthCheckFailsOnceThenIsGone) {
  auto created = create("pool_min=2&check_health=false");
  ASSERT_TRUE(created) << created.error().text();
  ConnectionPool& pool = *created;
  const std::string first = next_id(pool);
  const std::string second = next_id(pool);
  kill(first);

  testing::internal::CaptureStderr();
  {
    auto connection = pool.borrow();
    ASSERT_TRUE(connection) << connection.error().text();
    auto reply = (*connection)->query("SELECT 1");
    ASSERT_FALSE(reply);
    // The connection moved to the server's Unix-domain socket, which the server has shut
    // down: the write of the statement already fails.
    EXPECT_EQ(reply.error().text(), "CodecError { IO error: `Broken pipe (os error 32)' }");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pool.open_count(), 1u);
  EXPECT_EQ(next_id(pool), second);
  EXPECT_EQ(pool.open_count(), 1u);
}

// A restart drops every idle connection: one borrow gives them all up and opens a single
// new connection.
TEST_F(PoolTest, ServerRestartWhileIdleLeavesOneNewConnection) {
  auto created = create("pool_min=3");
  ASSERT_TRUE(created) << created.error().text();
  ConnectionPool& pool = *created;
  std::set<std::string> before;
  for (int i = 0; i < 3; ++i) before.insert(next_id(pool));
  ASSERT_EQ(before.size(), 3u);

  CommandResult restarted = server().restart();
  ASSERT_TRUE(restarted.ok()) << restarted.output;

  {
    auto connection = pool.borrow();
    ASSERT_TRUE(connection) << connection.error().text();
    EXPECT_EQ(pool.open_count(), 1u);
    EXPECT_EQ(pool.idle_count(), 0u);
    EXPECT_FALSE(connection_id(**connection).empty());
  }
  EXPECT_EQ(pool.open_count(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
}

}  // namespace
}  // namespace quillpost::test
