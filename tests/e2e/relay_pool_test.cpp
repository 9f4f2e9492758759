// The pool as the server sees it through the built relay: which connection serves each
// datagram, what a reset clears, and how broken connections are replaced.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/relay_harness.hpp"

namespace quillpost {
namespace {

using test::ProcessResult;
using test::RunningRelay;
using test::ScratchTable;

const std::string record_connection = "INSERT INTO relay_pool (connection) SELECT CONNECTION_ID()";

std::vector<long> numbers(const std::string& lines) {
  std::vector<long> out;
  std::istringstream in(lines);
  for (long n; in >> n;) out.push_back(n);
  return out;
}

class RelayPoolEndToEnd : public test::MariaDbTest {
 protected:
  std::vector<long> recorded_connections(const ScratchTable& table) const {
    return numbers(table.query("SELECT connection FROM relay_pool ORDER BY id"));
  }
};

TEST_F(RelayPoolEndToEnd, ServesDatagramsOnTheConnectionsInRotation) {
  ScratchTable table(server(), "relay_pool", "(id SERIAL, connection BIGINT)");
  RunningRelay relay = RunningRelay::start(server().tcp_connection_string("pool_min=3"));
  constexpr int datagrams = 7;
  for (int i = 0; i < datagrams; ++i) relay.send(record_connection);
  relay.settle();
  relay.stop();

  const std::vector<long> used = recorded_connections(table);
  ASSERT_EQ(used.size(), std::size_t{datagrams});
  // Connection ids grow in the order the pool opened the connections.
  EXPECT_LT(used[0], used[1]);
  EXPECT_LT(used[1], used[2]);
  for (std::size_t i = 3; i < used.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    EXPECT_EQ(used[i], used[i % 3]);
  }
}

TEST_F(RelayPoolEndToEnd, ResetsSessionStateOnReturnUnlessTurnedOff) {
  struct Case {
    const char* name;
    std::string parameters;
    std::string carried;
  };
  const Case cases[] = {
      {"reset by default", "pool_min=1", "NULL"},
      {"reset_connection=false", "pool_min=1&reset_connection=false", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchTable table(server(), "relay_pool", "(id SERIAL, connection BIGINT, carried INT)");
    RunningRelay relay = RunningRelay::start(server().tcp_connection_string(c.parameters));
    relay.send("SET @carried = 5");
    relay.send("INSERT INTO relay_pool (connection, carried) SELECT CONNECTION_ID(), @carried");
    relay.send("INSERT INTO relay_pool (connection, carried) SELECT CONNECTION_ID(), @carried");
    relay.settle();
    const ProcessResult result = relay.stop();

    EXPECT_EQ(result.stderr_text, "");
    const std::string row = "\t" + c.carried;
    EXPECT_EQ(table.query("SELECT COUNT(DISTINCT connection), carried FROM relay_pool "
                          "GROUP BY carried"),
              "1" + row);
  }
}

TEST_F(RelayPoolEndToEnd, WithoutHealthChecksAKilledConnectionFailsOneDatagram) {
  ScratchTable table(server(), "relay_pool", "(id SERIAL, connection BIGINT)");
  RunningRelay relay =
      RunningRelay::start(server().tcp_connection_string("pool_min=1&check_health=false"));
  relay.send(record_connection);
  relay.settle();
  const std::vector<long> first = recorded_connections(table);
  ASSERT_EQ(first.size(), 1u);
  const std::string killed = std::to_string(first[0]);
  ASSERT_TRUE(server().admin_sql("KILL " + killed).ok());
  // Once the server has let the connection go, a write to it fails at once.
  ASSERT_TRUE(test::eventually([&] {
    return server()
               .admin_sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                          killed)
               .output == "0";
  }));

  relay.send(record_connection);
  relay.send(record_connection);
  relay.settle();
  const ProcessResult result = relay.stop();

  EXPECT_EQ(result.stdout_text,
            record_connection + "\n" + record_connection + "\n" + record_connection + "\n");
  EXPECT_EQ(result.stderr_text, "CodecError { IO error: `Broken pipe (os error 32)' }\n");
  const std::vector<long> used = recorded_connections(table);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_GT(used[1], used[0]);
}

TEST_F(RelayPoolEndToEnd, ReplacesEveryConnectionWithOneAfterTheServerRestarted) {
  // Fresh connections, and connections that each served a datagram and so each owe the
  // reply to their reset when the server goes away.
  for (const int served_before : {0, 10}) {
    SCOPED_TRACE(std::to_string(served_before) + " datagrams before the restart");
    ScratchTable table(server(), "relay_pool", "(id SERIAL, connection BIGINT)");
    RunningRelay relay = RunningRelay::start(server().tcp_connection_string());
    ASSERT_TRUE(test::eventually(
        [&] { return test::server_connection_count(server(), server().user) == 10; }));
    for (int i = 0; i < served_before; ++i) relay.send(record_connection);
    relay.settle();

    const test::CommandResult restarted = server().restart();
    ASSERT_TRUE(restarted.ok()) << restarted.output;
    relay.send(record_connection);
    relay.settle();

    EXPECT_EQ(recorded_connections(table).size(), std::size_t(served_before) + 1);
    // A new connection's TCP leg, closed once it has moved to the socket, may linger a moment.
    EXPECT_TRUE(test::eventually(
        [&] { return test::server_connection_count(server(), server().user) == 1; }));
    const ProcessResult result = relay.stop();
    std::string echoes;
    for (int i = 0; i <= served_before; ++i) echoes += record_connection + "\n";
    EXPECT_EQ(result.stdout_text, echoes);
    EXPECT_EQ(result.stderr_text, "");
  }
}

// In a burst the reset of one datagram's connection runs while the next statements run on
// other connections, and the next datagram's connection is pinged ahead. What the reset
// clears is still gone for the datagram that next gets the connection.
TEST_F(RelayPoolEndToEnd, ResetClearsVariablesTemporaryTablesAndTransactions) {
  for (const int pool_min : {1, 2}) {
    SCOPED_TRACE("pool_min=" + std::to_string(pool_min));
    ScratchTable table(server(), "relay_pool", "(id SERIAL, connection BIGINT, carried INT)");
    RunningRelay relay = RunningRelay::start(
        server().socket_connection_string("pool_min=" + std::to_string(pool_min)));
    // Each statement after the first runs on the first datagram's connection again.
    auto on_the_same_connection = [&](const std::string& statement) {
      for (int i = 1; i < pool_min; ++i) relay.send("DO 1");
      relay.send(statement);
    };
    relay.send(
        "SET @carried = 5; CREATE TEMPORARY TABLE relay_tmp (a INT); BEGIN; "
        "INSERT INTO relay_pool (connection, carried) VALUES (CONNECTION_ID(), -1)");
    on_the_same_connection(
        "INSERT INTO relay_pool (connection, carried) SELECT CONNECTION_ID(), @carried");
    on_the_same_connection(
        "INSERT INTO relay_pool (connection, carried) SELECT CONNECTION_ID(), COUNT(*) "
        "FROM relay_tmp");
    relay.settle();
    const ProcessResult result = relay.stop();

    EXPECT_EQ(result.stderr_text, "MySqlError { ERROR 1146 (42S02): Table '" + server().db +
                                      ".relay_tmp' doesn't exist }\n");
    // The open transaction's row was rolled back, the variable was unset.
    EXPECT_EQ(table.query("SELECT carried FROM relay_pool"), "NULL");
  }
}

// A burst with the ping ahead at work: every statement runs once, in the order sent, also
// when a datagram that is not UTF-8 falls between a ping ahead and the borrow it was for.
TEST_F(RelayPoolEndToEnd, BurstRunsEveryStatementOnceInOrder) {
  struct Case {
    const char* name;
    std::string connection_string;
  };
  const Case cases[] = {
      {"defaults, Unix socket", server().socket_connection_string()},
      {"compressed, TCP", server().tcp_connection_string("compress=true&prefer_socket=false")},
  };
  constexpr int chunks = 10;
  // Small enough for the default receive queue to hold a whole chunk.
  constexpr int chunk = 100;
  constexpr int invalid_every = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchTable table(server(), "relay_burst", "(id SERIAL, sent INT)");
    RunningRelay relay = RunningRelay::start(c.connection_string);
    int invalid = 0;
    for (int sent = 0; sent < chunks * chunk;) {
      for (int i = 0; i < chunk; ++i, ++sent) {
        relay.send("INSERT INTO relay_burst (sent) VALUES (" + std::to_string(sent) + ")");
        if (sent % invalid_every == 0) {
          relay.send("\xff");
          ++invalid;
        }
      }
      relay.settle();
    }
    const ProcessResult result = relay.stop();

    std::string expected_errors;
    for (int i = 0; i < invalid; ++i)
      expected_errors +=
          "failed to read input text: invalid utf-8 sequence of 1 bytes from "
          "index 0\n";
    EXPECT_EQ(result.stderr_text, expected_errors);
    std::string expected_rows;
    for (int sent = 0; sent < chunks * chunk; ++sent) expected_rows += std::to_string(sent) + "\n";
    EXPECT_EQ(table.query("SELECT sent FROM relay_burst ORDER BY id") + "\n", expected_rows);
  }
}

}  // namespace
}  // namespace quillpost
