// Creating the pool and ending it, against scripted servers.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "client/common/command_bytes.hpp"
#include "client/pool/connection_pool.hpp"
#include "client/query/query_reply.hpp"
#include "support/pool_script.hpp"
#include "unit/pool/client_writes.hpp"

namespace quillpost::test {
namespace {

using client::ConnectionPool;

TEST(PoolCreation, OpensPoolMinConnectionsOneAfterAnotherAndQuitsThemFrontFirst) {
  ClientWrites writes;
  auto run =
      run_pool({PoolScript().quit(), PoolScript().quit(), PoolScript().quit()}, "pool_min=3", {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->open_count, 3u);
  EXPECT_EQ(run->idle_count, 3u);
  EXPECT_EQ(run->failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) + opening_lines(2) +
                                     "#0 COM_QUIT\n#1 COM_QUIT\n#2 COM_QUIT\n");
}

// The third connection fails at every point where the client awaits the server: refused
// outright, or the server gone before its next packet. The two opened before it are quit in
// queue order and the third one's error is creation's error.
TEST(PoolCreation, ThirdConnectionFailingClosesTheFirstTwoInQueueOrder) {
  const PoolScript full;
  // Steps of the opening after which the server closes instead of sending its next packet.
  // (Past the row the value is known and a lost end of the reply is dropped with it.)
  struct Cut {
    const char* name;
    std::size_t steps;
  };
  const Cut cuts[] = {
      {"before the greeting", 0},     {"before the login's OK", 2},
      {"before the column count", 4}, {"before the column definition", 5},
      {"before the columns' EOF", 6}, {"before the row", 7},
  };
  struct Case {
    std::string name;
    Script third;
    std::string error;
    std::string third_transcript;
  };
  std::vector<Case> cases = {
      {"login refused",
       PoolScript::greeting_only()
           .expect_any()
           .send(2, err_packet(1045, "28000", "Access denied for user 'qp'"))
           .quit(),
       "MySqlError { ERROR 1045 (28000): Access denied for user 'qp' }",
       "#2 HandshakeResponse41\n#2 COM_QUIT\n"},
      {"max_allowed_packet refused",
       PoolScript::greeting_only()
           .expect_any()
           .send(2, ok_packet())
           .expect(0, command_packet(client::COM_QUERY, "SELECT @@max_allowed_packet"))
           .send(1, err_packet(1193, "HY000", "Unknown system variable"))
           .quit(),
       "MySqlError { ERROR 1193 (HY000): Unknown system variable }",
       opening_lines(2) + "#2 COM_QUIT\n"},
  };
  for (const auto& cut : cuts) {
    std::string seen;
    if (cut.steps > 1) seen += "#2 HandshakeResponse41\n";
    if (cut.steps > 3) seen += "#2 COM_QUERY SELECT @@max_allowed_packet\n";
    // The client cannot know the server has gone: it still says goodbye.
    seen += "#2 COM_QUIT\n";
    cases.push_back({std::string("closed ") + cut.name, full.cut_after(cut.steps),
                     "IoError { server disconnected }", seen});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientWrites writes;
    auto server = ScriptedServer::listen_tcp({PoolScript().quit(), PoolScript().quit(), c.third});
    ASSERT_TRUE(server) << server.error();
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=3"));
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().text(), c.error);
    ScriptOutcome outcome = server->finish();
    EXPECT_EQ(outcome.failures, "");
    EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) + c.third_transcript +
                                       "#0 COM_QUIT\n#1 COM_QUIT\n");
  }
}

TEST(PoolCreation, PoolMinZeroCreatesWithoutContactingTheServer) {
  RefusingPort nobody;
  auto pool = ConnectionPool::create(pool_url(nobody.port(), "pool_min=0"));
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ(pool->open_count(), 0u);
  EXPECT_EQ(pool->idle_count(), 0u);
}

TEST(PoolCreation, InvalidConnectionStringOpensNothing) {
  RefusingPort nobody;
  auto pool = ConnectionPool::create(pool_url(nobody.port(), "pool_min=3&pool_max=2"));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().text(),
            "UrlError { Invalid pool constraints: pool_min (3) > pool_max (2) }");
}

// Neither the queue nor anything else is sized by pool_max: the largest value works like
// any other.
TEST(PoolCreation, LargestPoolMaxReservesNothing) {
  const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
  ClientWrites writes;
  auto server = ScriptedServer::listen_tcp({PoolScript().ping().query("SELECT 1").reset().quit(),
                                            PoolScript().query("SELECT 2").reset().quit()});
  ASSERT_TRUE(server) << server.error();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=1&pool_max=" + largest));
    ASSERT_TRUE(pool) << pool.error().text();
    {
      auto first = pool->borrow();
      ASSERT_TRUE(first) << first.error().text();
      ASSERT_TRUE((*first)->query("SELECT 1"));
      // With the only connection out, the next borrow opens one and lends it without a ping.
      auto second = pool->borrow();
      ASSERT_TRUE(second) << second.error().text();
      ASSERT_TRUE((*second)->query("SELECT 2"));
      EXPECT_EQ(pool->open_count(), 2u);
    }
    EXPECT_EQ(pool->open_count(), 2u);
    EXPECT_EQ(pool->idle_count(), 2u);
  }
  ScriptOutcome outcome = server->finish();
  EXPECT_EQ(outcome.failures, "");
  // The second borrow is released first, so it is at the front when the pool ends.
  EXPECT_EQ(writes.transcript(), opening_lines(0) + "#0 COM_PING\n#0 COM_QUERY SELECT 1\n" +
                                     opening_lines(1) +
                                     "#1 COM_QUERY SELECT 2\n#1 COM_RESET_CONNECTION\n"
                                     "#0 COM_RESET_CONNECTION\n#1 COM_QUIT\n#0 COM_QUIT\n");
}

}  // namespace
}  // namespace quillpost::test
