// Leaving a node that refused a statement because it cannot serve, against scripted servers.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/common/command_bytes.hpp"
#include "client/pool/connection_pool.hpp"
#include "client/query/query_reply.hpp"
#include "support/pool_script.hpp"
#include "unit/pool/client_writes.hpp"

namespace quillpost::test {
namespace {

using client::ConnectionPool;

constexpr std::string_view statement = "INSERT INTO t VALUES (1)";

Bytes not_ready_error() {
  return err_packet(1047, "08S01", "WSREP has not yet prepared node for application use");
}

// Every scripted connection comes from 127.0.0.1 and the same port, so they all share one
// address: leaving the node of one gives up every idle one too, and the next borrow opens a
// connection, lent without a ping.
TEST(PoolLeaveNode, GivesUpTheConnectionAndTheIdleOnesToTheSameAddress) {
  ClientWrites writes;
  auto server = ScriptedServer::listen_tcp(
      {PoolScript(numbered(101))
           .ping()
           .expect(0, command_packet(client::COM_QUERY, statement))
           .send(1, not_ready_error())
           .quit(),
       PoolScript(numbered(102)).quit(), PoolScript(numbered(103)).quit(),
       PoolScript(numbered(104)).query(statement).reset().quit()});
  ASSERT_TRUE(server) << server.error();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=3"));
    ASSERT_TRUE(pool) << pool.error().text();
    auto first = pool->borrow();
    ASSERT_TRUE(first) << first.error().text();
    auto refused = (*first)->query(statement);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_node_not_ready());
    pool->leave_node(std::move(*first));
    EXPECT_EQ(pool->open_count(), 0u);
    EXPECT_EQ(pool->idle_count(), 0u);

    EXPECT_EQ(relay(*pool, statement), 104u);
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
  }
  EXPECT_EQ(server->finish().failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) + opening_lines(2) +
                                     "#0 COM_PING\n#0 COM_QUERY INSERT INTO t VALUES (1)\n"
                                     "#0 COM_QUIT\n#1 COM_QUIT\n#2 COM_QUIT\n" +
                                     opening_lines(3) +
                                     "#3 COM_QUERY INSERT INTO t VALUES (1)\n"
                                     "#3 COM_RESET_CONNECTION\n#3 COM_QUIT\n");
}

}  // namespace
}  // namespace quillpost::test
