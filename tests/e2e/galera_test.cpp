// Relaying to a Galera cluster through one name: a node killed under traffic, a node frozen
// under traffic with the relay under a watchdog, and at start a server that accepts
// connections and then fails the login, listed before a healthy node.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/failing_listener.hpp"
#include "e2e/galera_cluster.hpp"
#include "e2e/held_socket.hpp"
#include "e2e/relay_harness.hpp"
#include "e2e/restarted_relay.hpp"
#include "support/memory_file.hpp"
#include "support/notify_receiver.hpp"
#include "support/stop_and_join.hpp"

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

// The longest time between two stored rows of `burst` (a FROM clause): how long the cluster
// or the relay stood still.
long longest_gap_us(const MariaDbServer& node, const std::string& burst) {
  return number_on_node(
      node,
      "SELECT MAX(TIMESTAMPDIFF(MICROSECOND, previous, stored_at)) FROM (SELECT stored_at, "
      "LAG(stored_at) OVER (ORDER BY stored_at) AS previous" +
          burst + ") AS gaps");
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
  const long stall_us = longest_gap_us(survivor, burst);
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

// Node 1 frozen with SIGSTOP for as long as this lives, then let go on, whatever the test's
// outcome: a frozen node must never outlive the test.
class FrozenNode {
 public:
  explicit FrozenNode(const GaleraCluster& cluster) : cluster_(cluster) {
    const test::CommandResult frozen = cluster_.script("freeze", "1");
    if (!frozen.ok()) throw std::runtime_error("could not freeze node 1: " + frozen.output);
  }
  FrozenNode(const FrozenNode&) = delete;
  FrozenNode& operator=(const FrozenNode&) = delete;
  ~FrozenNode() { thaw(); }
  void thaw() {
    if (std::exchange(frozen_, false)) cluster_.script("thaw", "1");
  }

 private:
  const GaleraCluster& cluster_;
  bool frozen_ = true;
};

// One of a node's wsrep status values, read over its Unix socket; empty when it does not answer.
std::string wsrep_status(const MariaDbServer& node, std::string_view name) {
  const test::CommandResult result = node.admin_sql(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
      "VARIABLE_NAME = '" +
      std::string(name) + "'");
  return result.ok() ? result.output : "";
}

// The ids whose INSERT the relays echoed.
std::set<long> echoed_ids(const std::string& output) {
  std::set<long> ids;
  std::istringstream lines(output);
  const std::string head = "INSERT INTO burst (id, node) VALUES (";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(head)) ids.insert(std::stol(line.substr(head.size())));
  }
  return ids;
}

// The frozen node: 300 INSERTs a second for 25 s, node 1 (where every pooled connection is)
// stopped with SIGSTOP from 3 s to 18 s, the relay on a socket that the test holds, as a
// service manager does, with a queue that holds the whole freeze.
constexpr long frozen_burst_size = 7500;
constexpr long freeze_at = 900;
constexpr long thaw_at = 5400;

// With a watchdog, the relay waiting on node 1 falls silent; the test kills it once WATCHDOG=1
// has not come for the interval and starts it again on the socket, where the datagrams
// meanwhile wait. Without one, the relay waits until node 1 wakes up, evicted: it then refuses
// the next statement, and the relay leaves it and runs that statement on another node.
void relay_through_frozen_node(const GaleraCluster& cluster,
                               std::optional<std::chrono::milliseconds> watchdog) {
  const test::CommandResult started = cluster.script("start");
  ASSERT_TRUE(started.ok()) << started.output;
  on_node(cluster.nodes[0], "TRUNCATE TABLE quillpost_test.burst");

  test::HeldSocket socket(8 << 20);
  test::NotifyReceiver receiver(test::NotifyReceiver::Kind::Abstract);
  test::ProcessOptions options = test::relay_with_cluster_hosts(
      cluster, socket.port(), cluster.by_name.tcp_connection_string("tcp_connect_timeout_ms=1000"));
  options.environment.push_back(receiver.environment_entry());
  if (watchdog) {
    options.environment.push_back("WATCHDOG_USEC=" +
                                  std::to_string(std::chrono::microseconds(*watchdog).count()));
  }
  options = test::socket_activated(options, socket);
  test::MemoryFile standard_output("relay-stdout");
  test::MemoryFile standard_error("relay-stderr");
  options.stdout_fd = standard_output.fd();
  options.stderr_fd = standard_error.fd();

  using Clock = std::chrono::steady_clock;
  // Starts a relay and waits for READY=1; false when it did not come.
  std::optional<test::Process> relay;
  auto start_relay = [&] {
    relay.emplace(test::Process::start(options));
    const auto limit = Clock::now() + test::e2e_step_limit;
    while (Clock::now() < limit) {
      const auto message = receiver.next(std::chrono::milliseconds(100));
      if (message && message->find("READY=1") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(start_relay()) << standard_error.text();

  // The manager: a relay that has not said WATCHDOG=1 for the interval is killed and started
  // again. Only the first failure is kept, for the message.
  std::atomic<bool> managing{true};
  std::vector<std::chrono::milliseconds> restarts;  // from the kill to the next READY=1
  std::string manager_failure;
  std::thread manager([&] {
    auto alive_at = Clock::now();
    while (managing && watchdog) {
      const auto message = receiver.next(std::chrono::milliseconds(100));
      if (message && message->find("WATCHDOG=1") != std::string::npos) alive_at = Clock::now();
      if (Clock::now() - alive_at < *watchdog) continue;
      const auto killed_at = Clock::now();
      relay->kill(SIGKILL);
      relay->wait();
      if (!start_relay()) {
        manager_failure = "no READY=1 after a restart";
        return;
      }
      alive_at = Clock::now();
      restarts.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(alive_at - killed_at));
    }
  });
  const test::StopAndJoin stop_managing{managing, manager};

  {
    std::optional<FrozenNode> frozen;
    const auto begin = Clock::now();
    for (long id = 1; id <= frozen_burst_size; ++id) {
      std::this_thread::sleep_until(begin + id * burst_interval);
      test::send_datagram(socket.port(), insert(id));
      if (id == freeze_at) frozen.emplace(cluster);
      if (id == thaw_at) frozen->thaw();
    }
  }
  const bool settled = burst_settled(cluster, socket.port());
  managing = false;
  manager.join();
  ASSERT_EQ(manager_failure, "");
  ASSERT_TRUE(settled) << standard_error.text();
  relay->kill(SIGKILL);
  relay->wait();

  // Node 1 woke up outside the primary component and joins again on its own.
  const bool rejoined = test::eventually([&] {
    return wsrep_status(cluster.nodes[0], "WSREP_LOCAL_STATE_COMMENT") == "Synced" &&
           wsrep_status(cluster.nodes[0], "WSREP_CLUSTER_SIZE") == "3";
  });

  const MariaDbServer& survivor = cluster.nodes[1];
  const std::string burst =
      " FROM quillpost_test.burst WHERE id BETWEEN 1 AND " + std::to_string(frozen_burst_size);
  const long duplicates = number_on_node(survivor, "SELECT COUNT(*) - COUNT(DISTINCT id)" + burst);
  const long stall_us = longest_gap_us(survivor, burst);
  std::set<long> stored;
  {
    std::istringstream ids(on_node(survivor, "SELECT DISTINCT id" + burst));
    for (long id; ids >> id;) stored.insert(id);
  }
  const std::set<long> echoed = echoed_ids(standard_output.text());
  std::vector<long> lost;
  long lost_unechoed = 0;
  for (long id = 1; id <= frozen_burst_size; ++id) {
    if (stored.contains(id)) continue;
    lost.push_back(id);
    lost_unechoed += !echoed.contains(id);
  }
  std::ostringstream lost_text;
  for (long id : lost) lost_text << ' ' << id;
  std::ostringstream restart_text;
  for (auto took : restarts) restart_text << ' ' << took.count() << " ms";
  std::printf(
      "[ figures  ] frozen node 1 for %.1f s at 300/s, %s: sent %ld, stored %zu, lost %zu (%ld "
      "never "
      "echoed; ids:%s), duplicates %ld, longest gap between stored rows %.2f s, restarts %zu "
      "(kill to READY:%s), node 1 rejoined: %s\n",
      static_cast<double>(thaw_at - freeze_at) * 3.333e-3,
      watchdog ? "watchdog 2 s" : "no watchdog", frozen_burst_size, stored.size(), lost.size(),
      lost_unechoed, lost_text.str().c_str(), duplicates, static_cast<double>(stall_us) / 1e6,
      restarts.size(), restart_text.str().c_str(), rejoined ? "yes" : "no");

  EXPECT_EQ(duplicates, 0);
  if (watchdog) {
    EXPECT_GE(restarts.size(), 1u) << "the relay never fell silent";
  } else {
    EXPECT_EQ(restarts.size(), 0u);
  }
  // Only the datagram in hand when the node froze may be lost, and one in the hands of each
  // relay killed later: taken off the socket and echoed, its statement never ran. (Woken up,
  // node 1 fails the statement it had begun with ERROR 1180, not 1047: it did not refuse it
  // but failed its commit, which is not run again.)
  EXPECT_LE(lost.size(), 1 + restarts.size()) << lost_text.str() << "\n" << standard_error.text();
  EXPECT_EQ(lost_unechoed, 0);
  EXPECT_TRUE(rejoined);
  // The refusals of the evicted node were run elsewhere.
  EXPECT_EQ(count_lines_containing(standard_error.text(), "ERROR 1047"), 0u)
      << standard_error.text();
}

TEST(GaleraFrozenNode, NothingSentWhileAPrimaryNodeIsReachableIsLostOrRunTwice) {
  QUILLPOST_REQUIRE_GALERA(cluster);
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> watchdog;
  };
  const Case cases[] = {
      {"under a watchdog: restarted on the other nodes", std::chrono::milliseconds(2000)},
      {"without one: left when the node wakes up evicted", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_through_frozen_node(cluster, c.watchdog);
  }
}

}  // namespace
}  // namespace quillpost
