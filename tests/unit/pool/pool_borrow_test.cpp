// Borrowing and returning connections, against scripted servers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/common/command_bytes.hpp"
#include "client/pool/connection_pool.hpp"
#include "client/query/query_reply.hpp"
#include "support/pool_script.hpp"
#include "unit/pool/client_writes.hpp"

namespace quillpost::test {
namespace {

using client::ConnectionPool;

TEST(PoolBorrow, LendsTheLongestIdleConnectionAndRotates) {
  // The recorder has to exist before the pool does: it notes writes only on connections whose
  // connect() it saw, and only from the thread that constructed it.
  ClientWrites writes;
  // One script per connection, in the order the pool opens them. Four statements over three
  // connections bring the first one round again, so only 101 has a second ping, statement and
  // reset.
  auto server = ScriptedServer::listen_tcp(
      {PoolScript(numbered(101))
           .ping()
           .query("SELECT 1")
           .reset()
           .ping()
           .query("SELECT 4")
           .reset()
           .quit(),
       PoolScript(numbered(102)).ping().query("SELECT 2").reset().quit(),
       PoolScript(numbered(103)).ping().query("SELECT 3").reset().quit()});
  ASSERT_TRUE(server) << server.error();
  {
    // The pool lives in an inner scope because its end sends the COM_QUITs the scripts wait for,
    // and that must come before finish() and the transcript are looked at.
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=3"));
    ASSERT_TRUE(pool) << pool.error().text();
    std::vector<std::uint32_t> used;
    for (const char* text : {"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4"}) {
      // relay returns the id of the connection that carried the statement. By the next line the
      // connection is idle again, so the counts stay at 3 after every round.
      used.push_back(relay(*pool, text));
      EXPECT_EQ(pool->open_count(), 3u);
      EXPECT_EQ(pool->idle_count(), 3u);
    }
    EXPECT_EQ(used, (std::vector<std::uint32_t>{101, 102, 103, 101}));
  }
  // An empty string means that every connection followed its script to the end.
  EXPECT_EQ(server->finish().failures, "");
  // Each datagram: ping, statement, reset. The first connection went to the back again, so
  // the end of the pool quits it last.
  EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) + opening_lines(2) +
                                     "#0 COM_PING\n#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
                                     "#1 COM_PING\n#1 COM_QUERY SELECT 2\n#1 COM_RESET_CONNECTION\n"
                                     "#2 COM_PING\n#2 COM_QUERY SELECT 3\n#2 COM_RESET_CONNECTION\n"
                                     "#0 COM_PING\n#0 COM_QUERY SELECT 4\n#0 COM_RESET_CONNECTION\n"
                                     "#1 COM_QUIT\n#2 COM_QUIT\n#0 COM_QUIT\n");
}

TEST(PoolBorrow, PoolMinZeroOpensOnFirstBorrowAndLendsItWithoutAPing) {
  ClientWrites writes;
  // There is a ping before the second statement only: the first borrow opens the connection, while
  // the second takes it from the idle ones, where it may have died unnoticed.
  auto server = ScriptedServer::listen_tcp(
      PoolScript().query("SELECT 1").reset().ping().query("SELECT 2").reset().quit());
  ASSERT_TRUE(server) << server.error();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=0"));
    ASSERT_TRUE(pool) << pool.error().text();
    // With pool_min=0 creating the pool opens nothing.
    EXPECT_EQ(pool->open_count(), 0u);
    relay(*pool, "SELECT 1");
    EXPECT_EQ(pool->open_count(), 1u);
    relay(*pool, "SELECT 2");
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
  }
  EXPECT_EQ(server->finish().failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) +
                                     "#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
                                     "#0 COM_PING\n#0 COM_QUERY SELECT 2\n#0 COM_RESET_CONNECTION\n"
                                     "#0 COM_QUIT\n");
}

// A server restart seen from the pool: every idle connection fails its ping. One borrow gives
// them all up, front first, opens one connection and lends it unpinged; only then are the
// failed ones closed.
TEST(PoolBorrow, GivesUpEveryDeadConnectionThenOpensOneWithoutAPing) {
  ClientWrites writes;
  // Three ways for a ping to fail: an ERR reply on a connection that stays up and can still
  // receive COM_QUIT, a plain close, and a close with a reset. The fourth script is for the
  // replacement, and it has no ping because a fresh connection is lent as it is.
  auto server = ScriptedServer::listen_tcp(
      {PoolScript(numbered(101))
           .expect(0, ping_command)
           .send(1, err_packet(1927, "70100", "Connection was killed"))
           .quit(),
       PoolScript(numbered(102)).expect(0, ping_command).close(),
       PoolScript(numbered(103)).expect(0, ping_command).close_with_reset(),
       PoolScript(numbered(104)).query("SELECT 1").reset().quit()});
  ASSERT_TRUE(server) << server.error();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=3"));
    ASSERT_TRUE(pool) << pool.error().text();
    {
      auto connection = pool->borrow();
      ASSERT_TRUE(connection) << connection.error().text();
      EXPECT_EQ((*connection)->connection_id(), 104u);
      // Three connections were given up and one was opened, so the count falls from 3 to 1, and
      // that one is lent, not idle.
      EXPECT_EQ(pool->open_count(), 1u);
      EXPECT_EQ(pool->idle_count(), 0u);
      ASSERT_TRUE((*connection)->query("SELECT 1"));
    }
    // The end of the inner scope returned the connection, which moves it to the idle ones without
    // changing the open count.
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
  }
  EXPECT_EQ(server->finish().failures, "");
  // The failed connections are closed as nested borrows would close them: the last first.
  EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) + opening_lines(2) +
                                     "#0 COM_PING\n#1 COM_PING\n#2 COM_PING\n" + opening_lines(3) +
                                     "#2 COM_QUIT\n#1 COM_QUIT\n#0 COM_QUIT\n"
                                     "#3 COM_QUERY SELECT 1\n#3 COM_RESET_CONNECTION\n"
                                     "#3 COM_QUIT\n");
}

// However the ping fails, the connection is given up without a word and the borrow goes on
// to the next one.
TEST(PoolBorrow, PingFailingAtEachStepGivesTheConnectionUp) {
  struct Case {
    const char* name;
    PoolScript idle;
  };
  // The ping goes out with sequence number 0, so its reply must carry 1; the last case sends a
  // good OK packet numbered 2 and still loses the connection. Half a header is two of the four
  // header bytes followed by a close, so the reply never becomes complete.
  const Case cases[] = {
      {"closed while idle", PoolScript().close()},
      {"reset after the ping", PoolScript().expect(0, ping_command).close_with_reset()},
      {"closed after the ping", PoolScript().expect(0, ping_command).close()},
      {"ERR packet",
       PoolScript().expect(0, ping_command).send(1, err_packet(1053, "08S01", "shutdown")).quit()},
      {"half a header", PoolScript().expect(0, ping_command).send_raw(Bytes{7, 0}).close()},
      {"out of sequence", PoolScript().expect(0, ping_command).send(2, ok_packet()).quit()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case empties the log and starts counting connections from 0 again,
    // so one expected transcript serves all cases.
    ClientWrites writes;
    testing::internal::CaptureStderr();
    auto run = run_pool({c.idle, PoolScript(numbered(102)).query("SELECT 1").reset().quit()},
                        "pool_min=1", {"SELECT 1"});
    // The capture is ended before the first ASSERT, which could leave the test with stderr still
    // redirected. The text must be empty because a failed ping is not reported anywhere.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->connection_ids, std::vector<std::uint32_t>{102});
    EXPECT_EQ(run->open_count, 1u);
    EXPECT_EQ(run->idle_count, 1u);
    EXPECT_EQ(run->failures, "");
    // The replacement is opened before the dead connection gets its COM_QUIT. The quit is expected
    // even where the server has closed already, since the recorder also notes a write that fails.
    EXPECT_EQ(writes.transcript(), opening_lines(0) + "#0 COM_PING\n" + opening_lines(1) +
                                       "#0 COM_QUIT\n#1 COM_QUERY SELECT 1\n"
                                       "#1 COM_RESET_CONNECTION\n#1 COM_QUIT\n");
  }
}

TEST(PoolBorrow, WithoutHealthCheckNoPingIsSent) {
  ClientWrites writes;
  // Neither script has a ping, so a ping would show up both as a script failure and as an extra
  // line in the transcript. The two statements go to different connections, as the first one is at
  // the back of the queue when the second borrow comes.
  auto run = run_pool({PoolScript().query("SELECT 1").reset().quit(),
                       PoolScript().query("SELECT 2").reset().quit()},
                      "pool_min=2&check_health=false", {"SELECT 1", "SELECT 2"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) + opening_lines(1) +
                                     "#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
                                     "#1 COM_QUERY SELECT 2\n#1 COM_RESET_CONNECTION\n"
                                     "#0 COM_QUIT\n#1 COM_QUIT\n");
}

// A statement the server refuses leaves the connection as good as before: it is reset and
// lent again.
TEST(PoolBorrow, ServerErrorInAStatementKeepsTheConnection) {
  ClientWrites writes;
  // The reset after the ERR packet is the same one that follows a successful statement, and the
  // next borrow pings the connection as usual.
  auto server = ScriptedServer::listen_tcp(
      PoolScript(numbered(101))
          .ping()
          .expect(0, command_packet(client::COM_QUERY, "SELEC 1"))
          .send(1, err_packet(1064, "42000", "You have an error in your SQL syntax"))
          .reset()
          .ping()
          .query("SELECT 1")
          .reset()
          .quit());
  ASSERT_TRUE(server) << server.error();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=1"));
    ASSERT_TRUE(pool) << pool.error().text();
    {
      auto connection = pool->borrow();
      ASSERT_TRUE(connection) << connection.error().text();
      auto reply = (*connection)->query("SELEC 1");
      // The error reaches the caller as the server's own, while the connection itself stays
      // usable.
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(),
                "MySqlError { ERROR 1064 (42000): You have an error in your SQL syntax }");
    }
    EXPECT_EQ(pool->open_count(), 1u);
    // The id 101 proves that the same connection was lent again and not a new one in its place.
    EXPECT_EQ(relay(*pool, "SELECT 1"), 101u);
  }
  EXPECT_EQ(server->finish().failures, "");
}

// With pool_max reached a borrower waits for a return. Whatever becomes of the returned
// connection, the waiter must learn of it: it takes the connection back, or opens a new one
// in the place of a connection that failed its reset.
TEST(PoolBorrow, WaitingBorrowerIsWokenByAReturn) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::uint32_t waiter_gets;
  };
  // The waiter sends SELECT 2 in both cases. In the first it gets 101 back after the reset. In the
  // second the server closes instead of answering the reset, so 101 is dropped and its place is
  // free for 102, the second script.
  const Case cases[] = {
      {"connection returned",
       {PoolScript(numbered(101)).query("SELECT 1").reset().query("SELECT 2").reset().quit()},
       101},
      {"connection given up",
       {PoolScript(numbered(101)).query("SELECT 1").expect(0, reset_command).close(),
        PoolScript(numbered(102)).query("SELECT 2").reset().quit()},
       102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::listen_tcp(c.scripts);
    ASSERT_TRUE(server) << server.error();
    {
      // One connection is both the minimum and the maximum, so a second borrower can go on only
      // after the first lets go. Without health checks the scripts need no pings.
      auto pool =
          ConnectionPool::create(pool_url(*server, "pool_min=1&pool_max=1&check_health=false"));
      ASSERT_TRUE(pool) << pool.error().text();
      // An optional lets the test choose the moment of the return, by calling reset(), instead of
      // leaving it to the end of a scope.
      std::optional<client::BorrowedConnection> held;
      {
        auto connection = pool->borrow();
        ASSERT_TRUE(connection) << connection.error().text();
        // Moved out of the local, so that the end of this block does not return the connection.
        held.emplace(std::move(*connection));
      }
      ASSERT_TRUE((*held)->query("SELECT 1"));
      std::uint32_t waiter_got = 0;
      // waiter_got is written on the other thread and read only after join(), so it needs no lock.
      std::thread waiter([&] { waiter_got = relay(*pool, "SELECT 2"); });
      // Returns the connection while the waiter may be blocked in its borrow. If a blocked waiter
      // were not woken, join() below would hang.
      held.reset();
      waiter.join();
      EXPECT_EQ(waiter_got, c.waiter_gets);
      // The count stays at the maximum of 1 in both cases: a connection that was given up is no
      // longer counted when its replacement is.
      EXPECT_EQ(pool->open_count(), 1u);
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

TEST(PoolBorrow, PoolMaxZeroFailsInsteadOfWaiting) {
  RefusingPort nobody;
  // With a maximum of 0 no connection can ever be returned, so waiting would not end. The port
  // refuses connections, so the error expected below also shows that the limit is checked before
  // any attempt to connect.
  auto pool = ConnectionPool::create(pool_url(nobody.port(), "pool_min=0&pool_max=0"));
  ASSERT_TRUE(pool) << pool.error().text();
  auto connection = pool->borrow();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(),
            "DriverError { connection pool has no connection to lend (pool_max is 0) }");
  EXPECT_EQ(pool->open_count(), 0u);
}

// A borrow that cannot open a connection returns that error; the count and the idle
// connections stay as they were.
TEST(PoolBorrow, FailedOpeningLeavesThePoolAsItWas) {
  {
    SCOPED_TRACE("server unreachable");
    RefusingPort nobody;
    // With pool_min=0 the pool is created without contacting the server, which leaves the failure
    // to the borrow.
    auto pool = ConnectionPool::create(pool_url(nobody.port(), "pool_min=0"));
    ASSERT_TRUE(pool) << pool.error().text();
    auto connection = pool->borrow();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text(), "DriverError { Could not connect to address `127.0.0.1:" +
                                             std::to_string(nobody.port()) +
                                             "': Connection refused (os error 111) }");
    EXPECT_EQ(pool->open_count(), 0u);
  }
  {
    SCOPED_TRACE("login refused while the only connection is out");
    ClientWrites writes;
    // The second script greets, takes whatever login the client sends and refuses it. Its ERR
    // packet is numbered 2 because the greeting was 0 and the login 1. The client still says
    // COM_QUIT on the refused connection.
    auto server =
        ScriptedServer::listen_tcp({PoolScript().ping().query("SELECT 1").reset().quit(),
                                    PoolScript::greeting_only()
                                        .expect_any()
                                        .send(2, err_packet(1040, "08004", "Too many connections"))
                                        .quit()});
    ASSERT_TRUE(server) << server.error();
    {
      auto pool = ConnectionPool::create(pool_url(*server, "pool_min=1"));
      ASSERT_TRUE(pool) << pool.error().text();
      {
        auto first = pool->borrow();
        ASSERT_TRUE(first) << first.error().text();
        // The first connection is still out, so nothing is idle and this borrow has to open
        // another.
        auto second = pool->borrow();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text(), "MySqlError { ERROR 1040 (08004): Too many connections }");
        // The failed attempt is not counted, and the lent connection still is.
        EXPECT_EQ(pool->open_count(), 1u);
        ASSERT_TRUE((*first)->query("SELECT 1"));
      }
      EXPECT_EQ(pool->open_count(), 1u);
      EXPECT_EQ(pool->idle_count(), 1u);
    }
    EXPECT_EQ(server->finish().failures, "");
    // Connection #1 has no setup query, as its login was refused, and it is closed before the
    // statement goes out on #0.
    EXPECT_EQ(writes.transcript(),
              opening_lines(0) +
                  "#0 COM_PING\n#1 HandshakeResponse41\n#1 COM_QUIT\n"
                  "#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n#0 COM_QUIT\n");
  }
}

// The server gone at each point where the opening awaits it: the borrow fails with that
// error and the next borrow starts afresh.
TEST(PoolBorrow, OpeningFailingAtEachStepFailsOnlyThatBorrow) {
  const PoolScript full;
  // The first connection is closed by the server after that many steps of a full script, with 0
  // meaning before the greeting. The second script is for the borrow that follows.
  for (std::size_t steps : {0u, 2u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE("server closes after step " + std::to_string(steps));
    auto server = ScriptedServer::listen_tcp(
        {full.cut_after(steps), PoolScript(numbered(102)).query("SELECT 1").reset().quit()});
    ASSERT_TRUE(server) << server.error();
    {
      auto pool = ConnectionPool::create(pool_url(*server, "pool_min=0"));
      ASSERT_TRUE(pool) << pool.error().text();
      {
        auto connection = pool->borrow();
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().text(), "IoError { server disconnected }");
      }
      // A place left taken by the failed opening would show here as a count of 1, and such places
      // would add up until pool_max was reached.
      EXPECT_EQ(pool->open_count(), 0u);
      EXPECT_EQ(relay(*pool, "SELECT 1"), 102u);
      EXPECT_EQ(pool->open_count(), 1u);
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

// The pool's state lives on while a connection is out: returning it after the handle has
// gone still resets it, and the state's end then closes it.
TEST(PoolBorrow, ConnectionReturnedAfterThePoolHandleIsGone) {
  ClientWrites writes;
  auto server = ScriptedServer::listen_tcp(PoolScript().ping().query("SELECT 1").reset().quit());
  ASSERT_TRUE(server) << server.error();
  {
    // Declared outside the block that holds the pool, so it outlives the pool handle and is
    // destroyed at the end of the outer block, before finish() is called.
    std::optional<client::BorrowedConnection> kept;
    {
      auto pool = ConnectionPool::create(pool_url(*server, "pool_min=1"));
      ASSERT_TRUE(pool) << pool.error().text();
      auto connection = pool->borrow();
      ASSERT_TRUE(connection) << connection.error().text();
      // The local is emptied by the move; otherwise the connection would go back while the handle
      // still exists.
      kept.emplace(std::move(*connection));
    }
    ASSERT_TRUE((*kept)->query("SELECT 1"));
  }
  EXPECT_EQ(server->finish().failures, "");
  // There is no COM_QUIT between the ping and the statement, so the end of the handle did not
  // touch the lent connection. The reset and the quit both come from its return.
  EXPECT_EQ(writes.transcript(), opening_lines(0) +
                                     "#0 COM_PING\n#0 COM_QUERY SELECT 1\n"
                                     "#0 COM_RESET_CONNECTION\n#0 COM_QUIT\n");
}

}  // namespace
}  // namespace quillpost::test
