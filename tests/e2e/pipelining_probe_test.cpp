// The relay's first look at a server before it writes statements behind unread replies: a
// server, or a proxy in front of it, that closes, answers only the first of two commands
// written together, or stalls makes the relay warn once and run one statement at a time; one
// that answers both is sent a burst's statements together. Real servers answer the probe, so a
// scripted one plays each of these.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "client/common/command_bytes.hpp"
#include "e2e/relay_harness.hpp"
#include "support/pool_script.hpp"
#include "support/scripted_server.hpp"
#include "support/server_packets.hpp"

namespace quillpost {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Script;

const std::string pipelining_off =
    "pipelining is off: the server did not answer two commands written together, so "
    "statements run one at a time\n";

// Bytes written together with the command just read are there at once; a client that waits
// for the reply writes nothing however long the server waits.
constexpr auto reply_awaited = 100ms;

Bytes query(std::string_view text) {
  return test::command_packet(client::COM_QUERY, text);
}

const Bytes probe_statement = query("DO 1");

// One datagram of the burst: its text, the server's answer and the line that answer prints
// after the echo (none for an OK).
struct Datagram {
  std::string text;
  Bytes reply;
  std::string error_line;
};

const std::vector<Datagram> burst = {
    {"INSERT INTO t VALUES (1)", test::ok_packet({.affected_rows = 1}), ""},
    {"SELEC 2", test::err_packet(1064, "42000", "You have an error in your SQL syntax"),
     "MySqlError { ERROR 1064 (42000): You have an error in your SQL syntax }\n"},
    {"DO 3", test::ok_packet(), ""},
};

// What the relay prints for the burst, standard error's lines among standard output's.
std::string burst_output() {
  std::string out;
  for (const Datagram& datagram : burst) out += datagram.text + "\n" + datagram.error_line;
  return out;
}

// Reads `command`, checks that nothing follows it before its reply, and answers it.
Script& answer_alone(Script& script, const Bytes& command, const Bytes& reply) {
  return script.expect_packet(0, command).expect_silence(reply_awaited).send_packet(1, reply);
}

// A connection opened after the probe failed: one statement at a time, as without pipelining.
// The connection is opened for the first datagram, which is why that one goes without a ping;
// each return writes the reset, and the next borrow reads its reply and pings. The last
// reset's reply would be read by a borrow that never comes (the relay is ended first).
Script one_at_a_time() {
  Script script = test::PoolScript(test::numbered(2));
  for (std::size_t i = 0; i < burst.size(); ++i) {
    if (i > 0) {
      answer_alone(script, test::reset_command, test::ok_packet());
      answer_alone(script, test::ping_command, test::ok_packet());
    }
    answer_alone(script, query(burst[i].text), burst[i].reply);
  }
  return script.expect_packet(0, test::reset_command).wait_closed();
}

// The probed connection up to its probe: the opening, and the ping of the burst's borrow.
Script before_probe() {
  return test::PoolScript(test::numbered(1)).ping();
}

// Answers the probe, and then only once every statement of the burst and its reset have
// arrived: a relay that waited for a reply before writing the next statement would stall it.
Script answering_together() {
  Script script = before_probe();
  script.expect_packet(0, probe_statement)
      .expect_packet(0, test::reset_command)
      .send_packet(1, test::ok_packet())
      .send_packet(1, test::ok_packet());
  for (const Datagram& datagram : burst) {
    script.expect_packet(0, query(datagram.text)).expect_packet(0, test::reset_command);
  }
  for (const Datagram& datagram : burst) {
    script.send_packet(1, datagram.reply).send_packet(1, test::ok_packet());
  }
  return script.wait_closed();
}

struct ProbeCase {
  const char* name;
  bool unix_socket;
  std::vector<Script> connections;
  std::string output;
};

std::vector<ProbeCase> probe_cases() {
  const std::string one_at_a_time_output = pipelining_off + burst_output();
  return {
      {"closes on reading a byte of the second command",
       false,
       {before_probe().expect_packet(0, probe_statement).expect_raw(1).close(), one_at_a_time()},
       one_at_a_time_output},
      {"answers only the first command",
       false,
       {before_probe()
            .expect_packet(0, probe_statement)
            .expect_packet(0, test::reset_command)
            .send_packet(1, test::ok_packet())
            .read_until_closed(),
        one_at_a_time()},
       one_at_a_time_output},
      {"reads both and answers neither",
       false,
       {before_probe()
            .expect_packet(0, probe_statement)
            .expect_packet(0, test::reset_command)
            .read_until_closed(),
        one_at_a_time()},
       one_at_a_time_output},
      {"begins the second reply and stalls inside it",
       false,
       {before_probe()
            .expect_packet(0, probe_statement)
            .expect_packet(0, test::reset_command)
            .send_packet(1, test::ok_packet())
            .send_raw(Bytes{0x07, 0x00})
            .read_until_closed(),
        one_at_a_time()},
       one_at_a_time_output},
      {"closes, over a Unix socket",
       true,
       {before_probe().expect_packet(0, probe_statement).expect_raw(1).close(), one_at_a_time()},
       one_at_a_time_output},
      {"answers both", false, {answering_together()}, burst_output()},
      {"answers both, over a Unix socket", true, {answering_together()}, burst_output()},
  };
}

std::expected<test::ScriptedServer, std::string> listen(const ProbeCase& c) {
  if (!c.unix_socket) return test::ScriptedServer::listen_tcp(c.connections);
  const std::string path = "/tmp/qp-probe-" + std::to_string(::getpid()) + ".sock";
  return test::ScriptedServer::listen_unix(path, c.connections);
}

TEST(PipeliningProbe, OneWarningAndOneStatementAtATimeUnlessTheServerAnswersBoth) {
  for (const ProbeCase& c : probe_cases()) {
    SCOPED_TRACE(c.name);
    auto server = listen(c);
    ASSERT_TRUE(server) << server.error();
    std::string parameters = "pool_min=1&pipeline_depth=8";
    if (c.unix_socket) parameters += "&socket=" + server->socket_path();
    test::RunningRelay relay =
        test::RunningRelay::start(test::pool_url(*server, parameters), test::Streams::Merged);
    for (const Datagram& datagram : burst) relay.send(datagram.text);
    relay.read_stdout_lines(static_cast<std::size_t>(std::ranges::count(c.output, '\n')));
    const test::ProcessResult result = relay.stop();
    EXPECT_EQ(result.stdout_text, c.output);
    EXPECT_EQ(server->finish().failures, "");
  }
}

// A connection kept for a burst that its server ends between two datagrams (its idle timeout,
// a KILL, a proxy's timeout) is given up as it ends, so the next datagram runs on a fresh
// connection, as one at a time, where the borrow's ping finds it gone.
TEST(PipeliningProbe, AConnectionEndedBetweenTwoDatagramsOfABurstIsGivenUp) {
  Script first = before_probe();
  first.expect_packet(0, probe_statement)
      .expect_packet(0, test::reset_command)
      .send_packet(1, test::ok_packet())
      .send_packet(1, test::ok_packet())
      .expect_packet(0, query("DO 11"))
      .expect_packet(0, test::reset_command)
      .send_packet(1, test::ok_packet())
      .send_packet(1, test::ok_packet())
      .close();
  // Opened for the next datagram, so lent without a ping, and probed as every new one is.
  Script second = test::PoolScript(test::numbered(2));
  second.expect_packet(0, probe_statement)
      .expect_packet(0, test::reset_command)
      .send_packet(1, test::ok_packet())
      .send_packet(1, test::ok_packet())
      .expect_packet(0, query("DO 12"))
      .expect_packet(0, test::reset_command)
      .send_packet(1, test::ok_packet())
      .send_packet(1, test::ok_packet())
      .wait_closed();
  auto server = test::ScriptedServer::listen_tcp({first, second});
  ASSERT_TRUE(server) << server.error();
  test::RunningRelay relay = test::RunningRelay::start(
      test::pool_url(*server, "pool_min=1&pipeline_depth=8"), test::Streams::Merged);
  relay.send("DO 11");
  relay.read_stdout_lines(1);
  // Well within the second for which the relay keeps the connection after a datagram.
  std::this_thread::sleep_for(100ms);
  relay.send("DO 12");
  relay.read_stdout_lines(2);
  EXPECT_EQ(relay.stop().stdout_text, "DO 11\nDO 12\n");
  EXPECT_EQ(server->finish().failures, "");
}

}  // namespace
}  // namespace quillpost
