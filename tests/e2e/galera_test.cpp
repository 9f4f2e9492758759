// Relaying to a Galera cluster through one name: a node killed under traffic, and at start a
// server that accepts connections and then fails the login, listed before a healthy node.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/failing_listener.hpp"
#include "e2e/galera_cluster.hpp"
#include "e2e/relay_harness.hpp"
#include "e2e/restarted_relay.hpp"

namespace quillpost {
namespace {

using test::GaleraCluster;
using test::LoginFailure;
using test::MariaDbServer;

// The burst: 3,000 INSERTs at 300 a second, node 1 killed two seconds in. The cluster blocks
// commits for several seconds before it evicts the dead node, so the burst goes on well past
// that.
constexpr long burst_size = 3000;
constexpr std::chrono::microseconds burst_interval{3333};
constexpr long kill_after = 600;
// Ids of the start-up cases, clear of the burst's.
constexpr long startup_ids = 1000000;

// Each statement records the node that ran it.
std::string insert(long id) {
  return "INSERT INTO burst (id, node) VALUES (" + std::to_string(id) + ", @@wsrep_node_name)";
}

// Runs SQL on a node as its superuser, after every write the cluster has committed has been
// applied there, and returns the output; throws with the client's message on failure.
std::string on_node(const MariaDbServer& node, const std::string& sql) {
  const test::CommandResult result = node.admin_sql("SET SESSION wsrep_sync_wait = 1; " + sql);
  if (!result.ok()) throw std::runtime_error(node.host + ": " + result.output);
  return result.output;
}

long number_on_node(const MariaDbServer& node, const std::string& sql) {
  const std::string text = on_node(node, sql);
  return text.empty() || text == "NULL" ? 0 : std::stol(text);
}

std::size_t count_lines_containing(const std::string& text, std::string_view part) {
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find(part) != line.npos;
  return count;
}

// The bytes waiting in the receive queue of the UDP socket bound to 0.0.0.0:port, as the
// kernel's socket table shows them (the queue's own accounting, overhead included).
long udp_receive_queue(std::uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, "00000000:%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address == local) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// Ends a relay that should still run, with what it wrote, for a failure message.
std::string stopped(test::Process& relay) {
  relay.kill(SIGKILL);
  return relay.wait().stderr_text;
}

TEST(GaleraStartup, LogsInToTheHealthyNodeBehindAServerThatFailsTheLogin) {
  QUILLPOST_REQUIRE_GALERA(cluster);
  struct Case {
    const char* name;
    LoginFailure failure;
    std::string parameters;
    std::string error;  // when the relay must end with it, without trying node 3
  };
  const Case cases[] = {
      {"reset at once", LoginFailure::ResetAtOnce, "", ""},
      {"closed at once", LoginFailure::CloseAtOnce, "", ""},
      {"reset after the login response", LoginFailure::ResetAfterResponse, "", ""},
      {"silent, with a connect limit", LoginFailure::Silent, "&tcp_connect_timeout_ms=300", ""},
      {"too many connections", LoginFailure::TooManyConnections, "",
       "MySqlError { ERROR 1040 (08004): Too many connections }"},
  };
  constexpr int pool_min = 2;
  long id = startup_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FailingListener listener(cluster.spare_address, cluster.spare_first.port, c.failure);
    const std::string url = cluster.spare_first.tcp_connection_string(
        "pool_min=" + std::to_string(pool_min) + c.parameters);
    const std::uint16_t port = test::free_udp_port();
    test::Process relay = test::Process::start(test::relay_with_cluster_hosts(cluster, port, url));

    if (!c.error.empty()) {
      const test::ProcessResult ended = relay.wait();
      EXPECT_EQ(ended.exit_status, 1);
      EXPECT_NE(ended.stderr_text.find(c.error), std::string::npos) << ended.stderr_text;
      EXPECT_EQ(listener.accepted(), 1);
      continue;
    }
    ASSERT_TRUE(test::wait_until_bound(relay, port)) << stopped(relay);
    // The first pooled connection met the failing server, then went on to node 3; the next
    // tried node 3 first, since the failing address was remembered.
    EXPECT_EQ(listener.accepted(), 1);
    const std::string stored =
        "SELECT node FROM quillpost_test.burst WHERE id = " + std::to_string(++id);
    test::send_datagram(port, insert(id));
    EXPECT_TRUE(test::eventually([&] { return on_node(cluster.nodes[2], stored) == "node3"; }))
        << stopped(relay);
    relay.kill(SIGKILL);
    relay.wait();
  }
}

// Sends a marker statement until one is stored. The relay handles one datagram at a time, so
// every datagram sent before it has then been run, or dropped by the kernel.
bool burst_settled(const GaleraCluster& cluster, std::uint16_t port) {
  const std::string markers = "SELECT COUNT(*) FROM quillpost_test.burst WHERE id = 0";
  for (int attempt = 0; attempt < 60; ++attempt) {
    test::send_datagram(port, "INSERT INTO burst (id, node) VALUES (0, 'marker')");
    for (int poll = 0; poll < 10; ++poll) {
      if (number_on_node(cluster.nodes[1], markers) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return false;
}

TEST(GaleraFailover, KillingTheNodeInUseMovesTheRelayOnWithoutRunningAStatementTwice) {
  QUILLPOST_REQUIRE_GALERA(cluster);
  // A node that an earlier run left down joins again first.
  const test::CommandResult started = cluster.script("start");
  ASSERT_TRUE(started.ok()) << started.output;
  on_node(cluster.nodes[0], "TRUNCATE TABLE quillpost_test.burst");

  const std::uint16_t port = test::free_udp_port();
  test::RestartedRelay relay(
      test::relay_with_cluster_hosts(cluster, port, cluster.by_name.tcp_connection_string()), port);

  test::CommandResult killed;
  std::thread killer;
  // The most the relay's receive queue held while the cluster stalled: what it must be able
  // to hold for nothing to be lost.
  long peak_queue_bytes = 0;
  long peak_backlog = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (long id = 1; id <= burst_size; ++id) {
    std::this_thread::sleep_until(begin + id * burst_interval);
    test::send_datagram(port, insert(id));
    if (id == kill_after) killer = std::thread([&] { killed = cluster.script("kill", "1"); });
    if (id % 30 == 0) {
      const long queued = udp_receive_queue(port);
      if (queued > peak_queue_bytes) {
        peak_queue_bytes = queued;
        peak_backlog = id - static_cast<long>(count_lines_containing(relay.standard_output(),
                                                                     "@@wsrep_node_name)"));
      }
    }
  }
  killer.join();
  ASSERT_TRUE(killed.ok()) << killed.output;
  ASSERT_TRUE(burst_settled(cluster, port)) << relay.standard_error();

  const MariaDbServer& survivor = cluster.nodes[1];
  const std::string burst =
      " FROM quillpost_test.burst WHERE id BETWEEN 1 AND " + std::to_string(burst_size);
  const long stored = number_on_node(survivor, "SELECT COUNT(DISTINCT id)" + burst);
  const long duplicates = number_on_node(survivor, "SELECT COUNT(*) - COUNT(DISTINCT id)" + burst);
  const long stall_us = number_on_node(
      survivor,
      "SELECT MAX(TIMESTAMPDIFF(MICROSECOND, previous, stored_at)) FROM (SELECT stored_at, "
      "LAG(stored_at) OVER (ORDER BY stored_at) AS previous" +
          burst + ") AS gaps");
  auto rows_on = [&](const std::string& node) {
    return number_on_node(survivor, "SELECT COUNT(*)" + burst + " AND node = '" + node + "'");
  };
  const long on_node1 = rows_on("node1");
  const long elsewhere = rows_on("node2") + rows_on("node3");
  const std::string output = relay.standard_output();
  const std::string errors = relay.standard_error();
  const long echoed = static_cast<long>(count_lines_containing(output, "@@wsrep_node_name)"));
  const auto exits = relay.exits();
  std::printf(
      "failover: sent %ld, echoed %ld, stored %ld, duplicates %ld, lost %ld (%ld dropped before "
      "the relay read them, %ld failed), stall %.2f s, relay exits %zu; rows by node1 %ld, by "
      "the others %ld; receive queue at most %ld KiB for %ld datagrams\n",
      burst_size, echoed, stored, duplicates, burst_size - stored, burst_size - echoed,
      echoed - stored, static_cast<double>(stall_us) / 1e6, exits.size(), on_node1, elsewhere,
      peak_queue_bytes / 1024, peak_backlog);
  RecordProperty("sent", static_cast<int>(burst_size));
  RecordProperty("stored", static_cast<int>(stored));
  RecordProperty("stall_ms", static_cast<int>(stall_us / 1000));

  EXPECT_EQ(duplicates, 0);
  // The kill hit the node in use, and the traffic went on through another.
  EXPECT_GT(on_node1, 0);
  EXPECT_GT(elsewhere, 0);
  // Either the relay never ended, or the one restart reached a live node at once.
  EXPECT_LE(exits.size(), 1u) << errors;

  const test::CommandResult rejoined = cluster.script("start");
  ASSERT_TRUE(rejoined.ok()) << rejoined.output;
  const std::string state =
      "SELECT COUNT(*) FROM quillpost_test.burst; CHECKSUM TABLE quillpost_test.burst";
  const std::string expected = on_node(survivor, state);
  for (const MariaDbServer& node : cluster.nodes) {
    SCOPED_TRACE(node.host);
    EXPECT_EQ(on_node(node, state), expected);
  }
}

}  // namespace
}  // namespace quillpost
