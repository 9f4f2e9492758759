// A pipelined connection that breaks with datagrams in flight, again and again: the
// connection KILLed by the server's administrator, or every connection through a proxy cut
// by killing the proxy. Each datagram in flight is reported with the connection's error and
// none runs twice; of those reported together, only a first few may have run, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/delay_proxy_process.hpp"
#include "e2e/relay_harness.hpp"

namespace quillpost {
namespace {

using test::ProcessResult;
using test::RunningRelay;
using test::ScratchTable;

constexpr std::string_view echo_head = "INSERT INTO pipe_faults (id) SELECT ";
constexpr const char* login = "qp_e2e_pipe";

// Each statement takes a few milliseconds, so that a break finds several written behind it.
std::string numbered_insert(long id) {
  return std::string(echo_head) + std::to_string(id) + " FROM DUAL WHERE SLEEP(0.005) = 0";
}

// One datagram as the relay printed it: its echo and the lines after it.
struct Printed {
  long id;
  std::vector<std::string> errors;
};

// The merged standard streams read back into datagrams; lines before the first echo are kept
// as errors of a datagram numbered 0.
std::vector<Printed> read_printed(const std::string& text) {
  std::vector<Printed> printed;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with(echo_head)) {
      printed.push_back({std::stol(line.substr(echo_head.size())), {}});
    } else {
      if (printed.empty()) printed.push_back({0, {}});
      printed.back().errors.push_back(line);
    }
  }
  return printed;
}

enum class Fault { KilledConnection, KilledProxy };

// Datagrams per round: more than fit in the pipeline, so that the rest go to a fresh
// connection.
constexpr long burst = 24;

class PipelineFaultsEndToEnd : public test::MariaDbTest {};

// QUILLPOST_TEST_PIPELINE_FAULTS sets the number of rounds of each kind.
TEST_F(PipelineFaultsEndToEnd, BrokenConnectionRunsNothingTwiceAndOnlyAPrefixOfWhatItHeld) {
  const long rounds = test::environment_setting("QUILLPOST_TEST_PIPELINE_FAULTS", 100);
  const test::Account account{login, "pipe-pw"};
  test::ScratchAccount scratch(server(), account, "ALL ON " + server().db + ".*");
  // Waits until `wanted` rows from `first` on are stored (at most 10 s), then, when asked to,
  // kills every connection of the login: done by the server, the break comes while the burst
  // still runs however slow the machine.
  const test::ScratchObjects awaiter(
      server(),
      "DELIMITER //\nCREATE PROCEDURE " + server().db +
          ".pipe_await(first INT, wanted INT, kill_login BOOLEAN) BEGIN DECLARE waited INT "
          "DEFAULT 0; WHILE (SELECT COUNT(*) FROM " +
          server().db +
          ".pipe_faults WHERE id >= first) < wanted AND waited < 20000 DO DO SLEEP(0.0005); "
          "SET waited = waited + 1; END WHILE; IF kill_login THEN FOR c IN (SELECT ID FROM "
          "information_schema.PROCESSLIST WHERE USER = '" +
          login +
          "') DO EXECUTE IMMEDIATE CONCAT('KILL CONNECTION ', c.ID); END FOR; END IF; END//\n"
          "DELIMITER ;",
      "DROP PROCEDURE IF EXISTS " + server().db + ".pipe_await");

  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"connection KILLed", Fault::KilledConnection},
      {"delay proxy killed", Fault::KilledProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchTable table(server(), "pipe_faults", "(id INT PRIMARY KEY)");
    std::optional<test::DelayProxy> proxy;
    if (c.fault == Fault::KilledProxy) proxy.emplace(server(), std::chrono::microseconds(500));
    const std::string parameters = "pool_min=1&prefer_socket=false&pipeline_depth=16";
    test::MariaDbServer target = server();
    if (proxy) target.port = proxy->port();
    RunningRelay relay = RunningRelay::start(target.tcp_connection_string(account, parameters),
                                             test::Streams::Merged);

    std::vector<long> sent;
    for (long round = 0; round < rounds; ++round) {
      const long first = (round + 1) * 1000;
      for (long id = first; id < first + burst; ++id) {
        relay.send(numbered_insert(id));
        sent.push_back(id);
      }
      // A different moment of the burst at each break, a third of it at the latest.
      const long wanted = 1 + (round * 5) % (burst / 3);
      const bool killed = c.fault == Fault::KilledConnection;
      const test::CommandResult awaited =
          server().admin_sql("CALL " + server().db + ".pipe_await(" + std::to_string(first) + ", " +
                             std::to_string(wanted) + ", " + (killed ? "TRUE" : "FALSE") + ")");
      ASSERT_TRUE(awaited.ok()) << awaited.output;
      if (c.fault == Fault::KilledProxy) {
        // A relay that found no proxy listening would end, as it does when the server cannot
        // be reached: frozen meanwhile, it sees the broken connection only once the proxy
        // listens again.
        const test::FrozenProcess frozen(relay.pid());
        proxy->restart();
      }
      // Once the last datagram of the round is printed, the relay knows of the break; one
      // sent earlier could still join the broken pipeline.
      relay.wait_for_echo(numbered_insert(first + burst - 1));
    }
    const ProcessResult result = relay.stop();

    std::set<long> stored;
    const std::string rows = table.query("SELECT id FROM pipe_faults ORDER BY id");
    for (std::size_t at = 0; at < rows.size();) {
      std::size_t end = rows.find('\n', at);
      if (end == std::string::npos) end = rows.size();
      stored.insert(std::stol(rows.substr(at, end - at)));
      at = end + 1;
    }
    const std::vector<Printed> printed = read_printed(result.stdout_text);
    std::vector<long> echoed;
    for (const Printed& p : printed) echoed.push_back(p.id);
    // Each datagram printed once, in order: none was taken up again.
    EXPECT_EQ(echoed, sent);

    long runs = 0, reported = 0, ran_of_reported = 0, longest = 0;
    for (std::size_t i = 0; i < printed.size();) {
      SCOPED_TRACE("datagram " + std::to_string(printed[i].id));
      for (const std::string& error : printed[i].errors) {
        EXPECT_EQ(error.find("1062"), std::string::npos) << "run twice: " << error;
      }
      if (printed[i].errors.empty()) {
        EXPECT_TRUE(stored.contains(printed[i].id)) << "printed without an error, not stored";
        ++i;
        continue;
      }
      // A run of datagrams reported together: the same line for each, and what ran of them
      // is the first few.
      std::size_t end = i;
      while (end < printed.size() && !printed[end].errors.empty()) ++end;
      bool ran_before = true;
      for (std::size_t j = i; j < end; ++j) {
        EXPECT_EQ(printed[j].errors, printed[i].errors) << "datagram " << printed[j].id;
        const bool ran = stored.contains(printed[j].id);
        EXPECT_TRUE(ran_before || !ran)
            << "datagram " << printed[j].id << " ran after one before it in its run did not";
        ran_before = ran;
        ran_of_reported += ran ? 1 : 0;
      }
      ++runs;
      reported += static_cast<long>(end - i);
      longest = std::max(longest, static_cast<long>(end - i));
      i = end;
    }
    std::cout << "[ figures  ] " << c.name << ", " << rounds << " rounds of " << burst
              << " datagrams 16 deep: " << runs << " runs reported, " << reported
              << " datagrams in them (the longest " << longest << "), " << ran_of_reported
              << " of those ran\n";
    // Each break was reported once, as one run, and found more than one datagram in flight
    // at least once; nothing else failed.
    EXPECT_EQ(runs, rounds);
    EXPECT_GT(longest, 1);
    for (long id : stored) {
      EXPECT_TRUE(std::find(sent.begin(), sent.end(), id) != sent.end()) << id << " stored";
    }
  }
}

}  // namespace
}  // namespace quillpost
