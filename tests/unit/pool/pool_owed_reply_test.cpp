// Replies read after the fact: the reset written on return is answered at the connection's
// next borrow, and a ping written ahead of a borrow stands in for that borrow's ping while
// it is fresh.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

#include "client/common/command_bytes.hpp"
#include "client/pool/connection_pool.hpp"
#include "client/query/query_reply.hpp"
#include "support/pool_script.hpp"
#include "unit/pool/client_writes.hpp"

namespace quillpost::test {
namespace {

using client::ConnectionPool;

// One datagram as the relay handles it when the next one is already waiting: the ping ahead
// goes out between the statement and the reading of its reply.
std::uint32_t relay_pinging_ahead(ConnectionPool& pool, std::string_view text) {
  auto connection = pool.borrow();
  EXPECT_TRUE(connection) << connection.error().text();
  if (!connection) return 0;
  EXPECT_TRUE((*connection)->send_query(text));
  pool.ping_ahead();
  auto reply = (*connection)->read_query_reply();
  EXPECT_TRUE(reply) << reply.error().text();
  return (*connection)->connection_id();
}

// Waits until `fd` has input, as the relay's wait for a statement's reply does when it
// watches the next connection too.
bool wait_readable(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, 10000) == 1;
}

// The server never answers the reset: a return that waited for the reply would hang here.
TEST(PoolOwedReply, ReturnWritesTheResetWithoutWaitingForItsReply) {
  ClientWrites writes;
  auto run = run_pool({PoolScript().ping().query("SELECT 1").expect(0, reset_command).quit()},
                      "pool_min=1", {"SELECT 1"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->idle_count, 1u);
  EXPECT_EQ(run->failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) +
                                     "#0 COM_PING\n#0 COM_QUERY SELECT 1\n"
                                     "#0 COM_RESET_CONNECTION\n#0 COM_QUIT\n");
}

// With one connection the next borrow takes it back at once: it reads the reset's reply,
// then pings, then the statement goes out.
TEST(PoolOwedReply, SingleConnectionReadsTheResetThenPings) {
  ClientWrites writes;
  auto run = run_pool(
      {PoolScript().ping().query("SELECT 1").reset().ping().query("SELECT 2").reset().quit()},
      "pool_min=1", {"SELECT 1", "SELECT 2"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) +
                                     "#0 COM_PING\n#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
                                     "#0 COM_PING\n#0 COM_QUERY SELECT 2\n#0 COM_RESET_CONNECTION\n"
                                     "#0 COM_QUIT\n");
}

// The server closed the connection after the reset was written: the borrow that finds out
// gives it up silently and lends the next idle connection, without the health check as well.
TEST(PoolOwedReply, ConnectionClosedAfterItsResetIsGivenUpAtTheBorrow) {
  ClientWrites writes;
  auto server = ScriptedServer::listen_tcp(
      {PoolScript(numbered(101)).query("SELECT 1").expect(0, reset_command).close(),
       PoolScript(numbered(102)).query("SELECT 2").reset().query("SELECT 3").reset().quit()});
  ASSERT_TRUE(server) << server.error();
  testing::internal::CaptureStderr();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=2&check_health=false"));
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(relay(*pool, "SELECT 1"), 101u);
    EXPECT_EQ(relay(*pool, "SELECT 2"), 102u);
    EXPECT_EQ(pool->open_count(), 2u);
    EXPECT_EQ(relay(*pool, "SELECT 3"), 102u);
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server->finish().failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) +
                                     "#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
                                     "#1 COM_QUERY SELECT 2\n#1 COM_RESET_CONNECTION\n"
                                     "#0 COM_QUIT\n"
                                     "#1 COM_QUERY SELECT 3\n#1 COM_RESET_CONNECTION\n"
                                     "#1 COM_QUIT\n");
}

// A stream that failed under a statement is given up on return whatever the settings, so a
// pool that neither pings nor resets does not lend a dead connection again.
TEST(PoolOwedReply, BrokenStreamIsGivenUpOnReturnWithoutPingOrReset) {
  ClientWrites writes;
  auto server = ScriptedServer::listen_tcp(
      {PoolScript(numbered(101)).expect_any().close(),
       PoolScript(numbered(102)).query("SELECT 2").query("SELECT 3").quit()});
  ASSERT_TRUE(server) << server.error();
  {
    auto pool = ConnectionPool::create(
        pool_url(*server, "pool_min=2&check_health=false&reset_connection=false"));
    ASSERT_TRUE(pool) << pool.error().text();
    {
      auto connection = pool->borrow();
      ASSERT_TRUE(connection);
      EXPECT_FALSE((*connection)->query("SELECT 1"));
    }
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(relay(*pool, "SELECT 2"), 102u);
    EXPECT_EQ(relay(*pool, "SELECT 3"), 102u);
  }
  EXPECT_EQ(server->finish().failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) +
                                     "#0 COM_QUERY SELECT 1\n#0 COM_QUIT\n"
                                     "#1 COM_QUERY SELECT 2\n#1 COM_QUERY SELECT 3\n"
                                     "#1 COM_QUIT\n");
}

// A fresh ping ahead stands in for the borrow's ping. After a pause longer than the window
// its reply is read and a fresh ping sent, so the check is as recent as without it.
TEST(PoolOwedReply, PingAheadCountsOnlyWhileFresh) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
    int pings_at_borrow;
  };
  const Case cases[] = {
      {"fresh", std::chrono::milliseconds(0), 0},
      {"stale", 3 * ConnectionPool::ping_ahead_window, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientWrites writes;
    PoolScript second(numbered(102));
    for (int i = 0; i <= c.pings_at_borrow; ++i) second.ping();
    auto server = ScriptedServer::listen_tcp(
        {PoolScript(numbered(101)).ping().query("SELECT 1").reset().quit(),
         second.query("SELECT 2").reset().quit()});
    ASSERT_TRUE(server) << server.error();
    {
      auto pool = ConnectionPool::create(pool_url(*server, "pool_min=2"));
      ASSERT_TRUE(pool) << pool.error().text();
      EXPECT_EQ(relay_pinging_ahead(*pool, "SELECT 1"), 101u);
      std::this_thread::sleep_for(c.pause);
      EXPECT_EQ(relay(*pool, "SELECT 2"), 102u);
    }
    EXPECT_EQ(server->finish().failures, "");
    std::string borrow_pings;
    for (int i = 0; i < c.pings_at_borrow; ++i) borrow_pings += "#1 COM_PING\n";
    EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) +
                                       "#0 COM_PING\n#0 COM_QUERY SELECT 1\n#1 COM_PING\n"
                                       "#0 COM_RESET_CONNECTION\n" +
                                       borrow_pings +
                                       "#1 COM_QUERY SELECT 2\n#1 COM_RESET_CONNECTION\n"
                                       "#0 COM_QUIT\n#1 COM_QUIT\n");
  }
}

// A ping ahead that is never answered makes the borrow give that connection up and go on
// with the next one, which it pings as usual.
TEST(PoolOwedReply, FailedPingAheadGivesTheConnectionUp) {
  ClientWrites writes;
  auto server =
      ScriptedServer::listen_tcp({PoolScript(numbered(101))
                                      .ping()
                                      .query("SELECT 1")
                                      .reset()
                                      .ping()
                                      .query("SELECT 2")
                                      .reset()
                                      .quit(),
                                  PoolScript(numbered(102)).expect(0, ping_command).close()});
  ASSERT_TRUE(server) << server.error();
  testing::internal::CaptureStderr();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=2"));
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(relay_pinging_ahead(*pool, "SELECT 1"), 101u);
    EXPECT_EQ(relay(*pool, "SELECT 2"), 101u);
    EXPECT_EQ(pool->open_count(), 1u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server->finish().failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) +
                                     "#0 COM_PING\n#0 COM_QUERY SELECT 1\n#1 COM_PING\n"
                                     "#0 COM_RESET_CONNECTION\n"
                                     "#0 COM_PING\n#1 COM_QUIT\n#0 COM_QUERY SELECT 2\n"
                                     "#0 COM_RESET_CONNECTION\n#0 COM_QUIT\n");
}

// Nothing is written on a connection before its previous reply has been read: one that owes
// its reset's reply is pinged ahead only once that reply is there, and read first. When the
// read that looks for it finds nothing, nothing is written, and the relay does not wait.
TEST(PoolOwedReply, PingAheadOnlyAfterTheResetReply) {
  struct Case {
    const char* name;
    bool reset_answered;
    std::string transcript;  // after the openings
  };
  const Case cases[] = {
      {"reset answered", true,
       "#0 COM_PING\n#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
       "#1 COM_PING\n#1 COM_QUERY SELECT 2\n#0 COM_PING\n#1 COM_RESET_CONNECTION\n"
       "#0 COM_QUERY SELECT 3\n#0 COM_RESET_CONNECTION\n#1 COM_QUIT\n#0 COM_QUIT\n"},
      {"reset reply missing", false,
       "#0 COM_PING\n#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
       "#1 COM_PING\n#1 COM_QUERY SELECT 2\n#1 COM_RESET_CONNECTION\n"
       "#0 COM_QUIT\n#1 COM_QUIT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientWrites writes;
    PoolScript first(numbered(101));
    first.ping().query("SELECT 1");
    if (c.reset_answered)
      first.reset().ping().query("SELECT 3").reset();
    else
      first.expect(0, reset_command);
    auto server = ScriptedServer::listen_tcp(
        {first.quit(), PoolScript(numbered(102)).ping().query("SELECT 2").reset().quit()});
    ASSERT_TRUE(server) << server.error();
    {
      auto pool = ConnectionPool::create(pool_url(*server, "pool_min=2"));
      ASSERT_TRUE(pool) << pool.error().text();
      EXPECT_EQ(relay(*pool, "SELECT 1"), 101u);
      // Time for the reset's reply to cross the loopback interface.
      if (c.reset_answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(relay_pinging_ahead(*pool, "SELECT 2"), 102u);
      if (c.reset_answered) {
        EXPECT_EQ(relay(*pool, "SELECT 3"), 101u);
      }
      EXPECT_EQ(pool->open_count(), 2u);
    }
    EXPECT_EQ(server->finish().failures, "");
    EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) + c.transcript);
  }
}

// A reset's reply still on its way holds the ping ahead back; a watch that sees the reply
// come reads it and writes the ping then, so that the next borrow needs no ping of its own.
TEST(PoolOwedReply, PingAheadGoesOutOnceAWatchSeesTheResetReply) {
  ClientWrites writes;
  auto server = ScriptedServer::listen_tcp(
      {PoolScript(numbered(101))
           .ping()
           .query("SELECT 1")
           .reset(std::chrono::milliseconds(100))
           .ping()
           .query("SELECT 3")
           .reset()
           .quit(),
       PoolScript(numbered(102)).ping().query("SELECT 2").reset().quit()});
  ASSERT_TRUE(server) << server.error();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=2"));
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(relay(*pool, "SELECT 1"), 101u);
    {
      auto connection = pool->borrow();
      ASSERT_TRUE(connection) << connection.error().text();
      ASSERT_TRUE((*connection)->send_query("SELECT 2"));
      pool->ping_ahead();
      const int ahead = pool->ping_ahead_socket();
      ASSERT_GE(ahead, 0);
      ASSERT_TRUE(wait_readable(ahead));
      pool->ping_ahead_watched(ahead, true);
      // The ping's reply comes within the window here: nothing more to watch.
      EXPECT_EQ(pool->ping_ahead_socket(), -1);
      EXPECT_TRUE((*connection)->read_query_reply());
    }
    EXPECT_EQ(relay(*pool, "SELECT 3"), 101u);
    EXPECT_EQ(pool->open_count(), 2u);
  }
  EXPECT_EQ(server->finish().failures, "");
  EXPECT_EQ(writes.transcript(),
            opening_lines(0) + opening_lines(1) +
                "#0 COM_PING\n#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
                "#1 COM_PING\n#1 COM_QUERY SELECT 2\n#0 COM_PING\n#1 COM_RESET_CONNECTION\n"
                "#0 COM_QUERY SELECT 3\n#0 COM_RESET_CONNECTION\n#1 COM_QUIT\n#0 COM_QUIT\n");
}

// On a server whose replies take longer than the window, a ping ahead counts from its reply's
// arrival, which a watch sees: the next borrow takes it as the health check. Unwatched, its
// arrival is unknown, so its age counts from its writing, and the borrow pings once more.
TEST(PoolOwedReply, FarPingAheadCountsFromTheArrivalAWatchSaw) {
  const auto late = 3 * ConnectionPool::ping_ahead_window;
  struct Case {
    const char* name;
    bool watched;
    int pings_at_borrow;
  };
  const Case cases[] = {{"watched", true, 0}, {"not watched", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientWrites writes;
    PoolScript first(numbered(101));
    first.ping().query("SELECT 1").reset().ping(late);
    for (int i = 0; i < c.pings_at_borrow; ++i) first.ping();
    auto server = ScriptedServer::listen_tcp(
        {first.query("SELECT 4").reset().quit(),
         PoolScript(numbered(102)).ping().ping().query("SELECT 2").reset().quit(),
         PoolScript(numbered(103)).ping().query("SELECT 3").reset().quit()});
    ASSERT_TRUE(server) << server.error();
    {
      auto pool = ConnectionPool::create(pool_url(*server, "pool_min=3"));
      ASSERT_TRUE(pool) << pool.error().text();
      // A ping ahead read long after its writing shows the pool a server far away.
      EXPECT_EQ(relay_pinging_ahead(*pool, "SELECT 1"), 101u);
      std::this_thread::sleep_for(late);
      EXPECT_EQ(relay(*pool, "SELECT 2"), 102u);
      {
        auto connection = pool->borrow();
        ASSERT_TRUE(connection) << connection.error().text();
        ASSERT_TRUE((*connection)->send_query("SELECT 3"));
        pool->ping_ahead();
        const int ahead = pool->ping_ahead_socket();
        ASSERT_GE(ahead, 0);
        if (c.watched) {
          ASSERT_TRUE(wait_readable(ahead));
          pool->ping_ahead_watched(ahead, true);
        } else {
          std::this_thread::sleep_for(late + ConnectionPool::ping_ahead_window);
        }
        EXPECT_TRUE((*connection)->read_query_reply());
      }
      EXPECT_EQ(relay(*pool, "SELECT 4"), 101u);
    }
    EXPECT_EQ(server->finish().failures, "");
    std::string borrow_pings;
    for (int i = 0; i < c.pings_at_borrow; ++i) borrow_pings += "#0 COM_PING\n";
    EXPECT_EQ(writes.transcript(),
              opening_lines(0) + opening_lines(1) + opening_lines(2) +
                  "#0 COM_PING\n#0 COM_QUERY SELECT 1\n#1 COM_PING\n#0 COM_RESET_CONNECTION\n"
                  "#1 COM_PING\n#1 COM_QUERY SELECT 2\n#1 COM_RESET_CONNECTION\n"
                  "#2 COM_PING\n#2 COM_QUERY SELECT 3\n#0 COM_PING\n#2 COM_RESET_CONNECTION\n" +
                  borrow_pings +
                  "#0 COM_QUERY SELECT 4\n#0 COM_RESET_CONNECTION\n"
                  "#1 COM_QUIT\n#2 COM_QUIT\n#0 COM_QUIT\n");
  }
}

// Without the health check nothing is pinged ahead.
TEST(PoolOwedReply, NoPingAheadWithoutHealthCheck) {
  ClientWrites writes;
  auto server =
      ScriptedServer::listen_tcp({PoolScript(numbered(101)).query("SELECT 1").reset().quit(),
                                  PoolScript(numbered(102)).query("SELECT 2").reset().quit()});
  ASSERT_TRUE(server) << server.error();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=2&check_health=false"));
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(relay_pinging_ahead(*pool, "SELECT 1"), 101u);
    EXPECT_EQ(relay(*pool, "SELECT 2"), 102u);
  }
  EXPECT_EQ(server->finish().failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) +
                                     "#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
                                     "#1 COM_QUERY SELECT 2\n#1 COM_RESET_CONNECTION\n"
                                     "#0 COM_QUIT\n#1 COM_QUIT\n");
}

}  // namespace
}  // namespace quillpost::test
