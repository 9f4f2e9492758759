// The relay and a node that cannot serve: which refusals run the datagram once more on another
// connection, and which are printed as they are. Scripted servers, since no single real server
// answers ERROR 1047 on demand.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/command_bytes.hpp"
#include "e2e/held_socket.hpp"
#include "e2e/relay_harness.hpp"
#include "support/pool_script.hpp"

namespace quillpost::test {
namespace {

constexpr std::string_view statement = "INSERT INTO t VALUES (1)";
constexpr std::string_view not_ready_text = "WSREP has not yet prepared node for application use";
// The status flag that announces another result after this one.
constexpr std::uint16_t more_results_flags = 0x000A;

Bytes error(std::uint16_t code, std::string_view state) {
  return err_packet(code, state, not_ready_text);
}

// The pooled connection's traffic up to the statement, which the server answers with `reply`.
PoolScript refusing(std::uint32_t id, const Bytes& reply) {
  PoolScript script(numbered(id));
  script.ping().expect(0, command_packet(client::COM_QUERY, statement)).send(1, reply);
  return script;
}

// A connection that the relay opens for the datagram, so lends without a ping.
PoolScript opened_for(std::uint32_t id, const Bytes& reply) {
  PoolScript script(numbered(id));
  script.expect(0, command_packet(client::COM_QUERY, statement)).send(1, reply);
  return script;
}

std::string error_line(std::uint16_t code, std::string_view state) {
  return "MySqlError { ERROR " + std::to_string(code) + " (" + std::string(state) +
         "): " + std::string(not_ready_text) + " }\n";
}

TEST(NodeReplay, OnlyTheFirstReplyOfANodeThatCannotServeRunsTheDatagramAgain) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::string stderr_text;
  };
  const Bytes not_ready = error(1047, "08S01");
  const std::vector<Case> cases = {
      {"refused, then run on a new connection",
       {refusing(101, not_ready).quit(), opened_for(102, ok_packet()).reset()},
       ""},
      {"refused twice: printed once",
       {refusing(101, not_ready).quit(), opened_for(102, not_ready).reset()},
       error_line(1047, "08S01")},
      {"1047 with another state",
       {refusing(101, error(1047, "HY000")).reset()},
       error_line(1047, "HY000")},
      {"another error", {refusing(101, error(1064, "42000")).reset()}, error_line(1064, "42000")},
      {"refused after a first result: dropped while draining",
       {refusing(101, ok_packet({.status_flags = more_results_flags})).send(2, not_ready).reset()},
       ""},
  };
  for (const Case& c : cases) {
    // On a socket the service manager holds, the datagram left the queue when its statement
    // was first written: the run on the next connection takes nothing more off it.
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", on a socket passed in" : ""));
      auto server = ScriptedServer::listen_tcp(c.scripts);
      ASSERT_TRUE(server) << server.error();
      std::optional<HeldSocket> socket;
      std::optional<RunningRelay> relay;
      if (held) {
        socket.emplace();
        relay.emplace(RunningRelay::launch(
            socket_activated(relay_options(socket->port(), pool_url(*server, "pool_min=1")),
                             *socket),
            socket->port()));
      } else {
        relay.emplace(RunningRelay::start(pool_url(*server, "pool_min=1")));
      }
      relay->send(statement);
      // Each script ends with the last command the relay sends for the datagram.
      EXPECT_EQ(server->finish().failures, "");
      const ProcessResult ended = relay->stop();
      // The echo is written once, however often the statement was sent.
      EXPECT_EQ(ended.stdout_text, std::string(statement) + "\n");
      EXPECT_EQ(ended.stderr_text, c.stderr_text);
      if (socket) {
        EXPECT_EQ(socket->take_queued(), std::vector<std::string>{});
      }
    }
  }
}

// With several statements in flight, each one the node refused runs once more, in order, on
// another connection, and the datagrams it did run are printed in their place.
TEST(NodeReplay, RunsThePipelinedStatementsTheNodeRefusedOnceMoreInOrder) {
  constexpr std::string_view first = "INSERT INTO t VALUES (1)";
  constexpr std::string_view second = "INSERT INTO t VALUES (2)";
  const Bytes not_ready = error(1047, "08S01");
  const Bytes query_first = command_packet(client::COM_QUERY, first);
  const Bytes query_second = command_packet(client::COM_QUERY, second);
  // The probe of each new connection: DO 1 and its reset written together, both answered.
  auto probed = [](PoolScript script) {
    return script.expect(0, command_packet(client::COM_QUERY, "DO 1"))
        .expect(0, reset_command)
        .send(1, ok_packet())
        .send(1, ok_packet());
  };
  struct Case {
    const char* name;
    Bytes second_reply;      // from the node that refused the first
    bool second_runs_again;  // on the next connection
  };
  const Case cases[] = {
      {"both refused: both run again, in order", not_ready, true},
      {"the second run by the node: only the first runs again", ok_packet(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolScript refusing_node = probed(PoolScript(numbered(101)).ping());
    refusing_node.expect(0, query_first)
        .expect(0, reset_command)
        .expect(0, query_second)
        .expect(0, reset_command)
        .send(1, not_ready)
        .send(1, ok_packet())
        .send(1, c.second_reply)
        .send(1, ok_packet())
        .quit();
    // Opened for the replay, so lent without a ping.
    PoolScript next_node = probed(PoolScript(numbered(102)));
    next_node.expect(0, query_first).expect(0, reset_command);
    if (c.second_runs_again) next_node.expect(0, query_second).expect(0, reset_command);
    next_node.send(1, ok_packet()).send(1, ok_packet());
    if (c.second_runs_again) next_node.send(1, ok_packet()).send(1, ok_packet());

    auto server = ScriptedServer::listen_tcp({refusing_node, next_node});
    ASSERT_TRUE(server) << server.error();
    HeldSocket socket;
    RunningRelay relay = RunningRelay::launch(
        socket_activated(
            relay_options(socket.port(), pool_url(*server, "pool_min=1&pipeline_depth=4")), socket),
        socket.port());
    relay.send(first);
    relay.send(second);
    EXPECT_EQ(server->finish().failures, "");
    // A stop finishes the datagrams in flight, their lines printed, before the relay ends.
    const ProcessResult ended = relay.end_with(SIGTERM);
    EXPECT_EQ(ended.stdout_text, std::string(first) + "\n" + std::string(second) + "\n");
    EXPECT_EQ(ended.stderr_text, "");
    EXPECT_EQ(socket.take_queued(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quillpost::test
