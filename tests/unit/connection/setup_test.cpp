// ServerConnection::open against scripted peers: the statements each connection sees, the
// packet size limit, and the move onto the server's own Unix-domain socket.
#include <gtest/gtest.h>

#include <string>

#include "client/common/command_bytes.hpp"
#include "client/query/query_reply.hpp"
#include "client/transport/tcp_connect.hpp"
#include "scripted_connection.hpp"

namespace quillpost::test {
namespace {

using client::AddressMemory;
using client::COM_QUERY;
using client::StreamKind;

// COM_QUIT is a command of one byte with no arguments. The scripts expect it under sequence number
// 0, as they do the queries, because the numbering starts again with every command.
const Bytes com_quit{0x01};
// The whole text of the driver's setup error. Comparing complete texts keeps it apart from a
// server's ERR, which reads "MySqlError { ... }".
const std::string setup_failed = "DriverError { Could not setup connection }";

Bytes query_packet(std::string_view text) {
  return command_packet(COM_QUERY, text);
}

// Login and "SELECT @@max_allowed_packet" answered with `value` (no row when nullopt and
// `row` is false).
Script ready(const std::optional<std::string>& value, bool row = true) {
  Script script = logged_in();
  script.expect_packet(0, query_packet("SELECT @@max_allowed_packet"));
  // A nullopt `value` with `row` true is one row holding NULL, which is a different answer from a
  // result set without rows. The helper hands back a reference to the local script, so returning
  // by value copies it before the local goes away.
  return append_single_column(script, row ? std::vector<Row>{{value}} : std::vector<Row>{});
}

// The server's answer to "SELECT @@socket".
Script& answer_socket(Script& script, const std::optional<std::string>& path) {
  // Takes the path of a single row, so nullopt here stands for a NULL column. The script is
  // extended in place and returned, which lets a caller chain what should follow the answer.
  script.expect_packet(0, query_packet("SELECT @@socket"));
  return append_single_column(script, {{path}});
}

// With the switch on, open() asks for "SELECT @@socket" after the packet size, so a script used
// with these options has to answer both statements in that order.
ConnectionOptions loopback_options(const ScriptedServer& server) {
  ConnectionOptions options = tcp_options(server);
  options.prefer_socket = true;
  return options;
}

TEST(Setup, ReadsTheMaximumPacketSizeAndRefusesAnyOtherAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool row;
    std::string expected;
  };
  // The accepted values show that the text is parsed as an unsigned 64-bit number:
  // 18446744073709551615 is 2^64 - 1 and passes, one more is refused. A plus sign and leading
  // zeros are tolerated, while zero itself is refused like NULL, a missing row or text that is no
  // number.
  const Case cases[] = {
      {"67108864", "67108864", true, ""},
      {"leading plus and zeros", "+00067108864", true, ""},
      {"largest 64-bit value", "18446744073709551615", true, ""},
      {"zero", "0", true, setup_failed},
      {"NULL", std::nullopt, true, setup_failed},
      {"not a number", "abc", true, setup_failed},
      {"negative", "-1", true, setup_failed},
      {"above 64 bits", "18446744073709551616", true, setup_failed},
      {"no row", std::nullopt, false, setup_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = ready(c.value, c.row);
    // A refused connection is closed politely; an accepted one is closed by the test.
    if (!c.expected.empty()) script.expect_packet(0, com_quit);
    script.wait_closed();
    auto server = ScriptedServer::listen_tcp(script);
    ASSERT_TRUE(server) << server.error();
    {
      // The connection lives only in this block. The script ends by waiting for the client to
      // close, so the connection has to be destroyed before finish() is called below.
      auto connection = ServerConnection::open(tcp_options(*server));
      EXPECT_EQ(error_text(connection), c.expected);
      if (connection) {
        // Strips the sign and the zeros to get the form std::to_string prints: "+00067108864"
        // becomes "67108864". The accepted cases contain a digit other than zero, so the search
        // finds a position and substr gets a valid one.
        const std::string digits = c.value->substr(c.value->find_first_not_of("+0"));
        EXPECT_EQ(std::to_string(connection->stream().max_packet_size()), digits);
      }
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

TEST(Setup, ReturnsTheServersRefusalOfTheSetupQueryAndQuits) {
  Script script = logged_in();
  // The ERR takes the place of the result set and so carries sequence number 1, following the
  // query's 0. Its own code, state and message must come out of open(), not the general setup
  // error, and the client still has to say goodbye.
  script.expect_packet(0, query_packet("SELECT @@max_allowed_packet"))
      .send_packet(1, err_packet(1193, "HY000", "Unknown system variable 'max_allowed_packet'"))
      .expect_packet(0, com_quit)
      .wait_closed();
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(error_text(ServerConnection::open(tcp_options(*server))),
            "MySqlError { ERROR 1193 (HY000): Unknown system variable 'max_allowed_packet' }");
  EXPECT_EQ(server->finish().failures, "");
}

TEST(Setup, ReportsThePeerFailingAtEachStep) {
  Script script = ready("4194304");
  // NULL leaves the client no socket to move to, so the whole exchange stays on this one peer and
  // every failure is met on the same stream.
  answer_socket(script, std::nullopt);
  // What follows the row of a setup query is drained, errors and all; only the last
  // statement's end is not followed by anything that would meet the failure.
  const std::size_t last_end_step = script.size() - 1;
  for (const auto& failure : failures_before_each_send(script)) {
    SCOPED_TRACE(failure.name);
    auto server = ScriptedServer::listen_tcp(failure.script);
    ASSERT_TRUE(server) << server.error();
    // When the failure replaces the final EOF of the packet size query, the drain swallows it, but
    // "SELECT @@socket" then runs into the broken stream and open() fails after all. In place of
    // the very last EOF no further statement follows, the NULL has already been read, and open()
    // succeeds.
    EXPECT_EQ(error_text(ServerConnection::open(loopback_options(*server))),
              failure.step == last_end_step ? "" : failure.error);
    EXPECT_EQ(server->finish().failures, "");
  }
}

// Without the loopback switch the server sees the login and one statement, nothing more.
TEST(Setup, SendsOnlyThePacketSizeQueryWithoutTheLoopbackSwitch) {
  auto server = ScriptedServer::listen_tcp(ready("4194304").wait_closed());
  ASSERT_TRUE(server) << server.error();
  {
    auto connection = ServerConnection::open(tcp_options(*server));
    ASSERT_EQ(error_text(connection), "");
    EXPECT_EQ(connection->stream().kind(), StreamKind::Tcp);
  }
  // The outcome is kept in a variable because both its failures and its recorded packets are
  // examined. The outer index of `packets` is the connection, the inner one the packet the client
  // wrote on it.
  ScriptOutcome outcome = server->finish();
  EXPECT_EQ(outcome.failures, "");
  ASSERT_EQ(outcome.packets.size(), 1u);
  EXPECT_EQ(outcome.packets[0].size(), 2u);  // the response and the one query
}

TEST(Setup, KeepsTheTcpConnectionWhenTheServersSocketCannotBeUsed) {
  const std::string missing = scratch_socket_path("missing");
  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  // A path nobody listens on, an empty one and NULL must all end the same way: open() succeeds and
  // stays on TCP without reporting an error.
  const Case cases[] = {
      {"path that does not exist", missing},
      {"empty path", ""},
      {"NULL", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = ready("4194304");
    answer_socket(script, c.path);
    // The connection is used as it is: the next statement arrives on it.
    script.expect_packet(0, query_packet("SELECT 1")).send_packet(1, ok_packet()).wait_closed();
    auto server = ScriptedServer::listen_tcp(script);
    ASSERT_TRUE(server) << server.error();
    {
      auto connection = ServerConnection::open(loopback_options(*server));
      ASSERT_EQ(error_text(connection), "");
      EXPECT_EQ(connection->stream().kind(), StreamKind::Tcp);
      EXPECT_EQ(error_text(connection->query("SELECT 1")), "");
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

TEST(Setup, MovesOntoTheServersSocketAndQuitsTheTcpConnection) {
  // The Unix server has to be started first, because its path goes into the answer the TCP server
  // is scripted to give. The two announce different packet sizes, 1048576 here and 4194304 over
  // TCP, so the limit read later tells which connection supplied it.
  auto unix_server =
      ScriptedServer::listen_unix(scratch_socket_path("switch"), ready("1048576").wait_closed());
  ASSERT_TRUE(unix_server) << unix_server.error();
  Script tcp_script = ready("4194304");
  answer_socket(tcp_script, unix_server->socket_path()).expect_packet(0, com_quit).wait_closed();
  auto tcp_server = ScriptedServer::listen_tcp(tcp_script);
  ASSERT_TRUE(tcp_server) << tcp_server.error();
  {
    auto connection = ServerConnection::open(loopback_options(*tcp_server));
    ASSERT_EQ(error_text(connection), "");
    EXPECT_EQ(connection->stream().kind(), StreamKind::UnixSocket);
    // The limit must come from the second setup. A value of 4194304 would mean that the one
    // learned over TCP had been carried across.
    EXPECT_EQ(connection->stream().max_packet_size(), 1048576u);
    // The TCP connection is gone by the time open() returns.
    EXPECT_EQ(tcp_server->finish().failures, "");
  }
  ScriptOutcome outcome = unix_server->finish();
  EXPECT_EQ(outcome.failures, "");
  ASSERT_EQ(outcome.packets.size(), 1u);
  EXPECT_EQ(outcome.packets[0].size(), 2u);  // no "SELECT @@socket" the second time
}

TEST(Setup, KeepsTheTcpConnectionWhenTheSecondLoginFails) {
  // This server sends an ERR where the greeting belongs, so the second login ends before the
  // client has sent a response. The client still owes it a COM_QUIT.
  auto unix_server = ScriptedServer::listen_unix(
      scratch_socket_path("refused"), Script()
                                          .send_packet(0, err_packet(1040, "08004", "Too many"))
                                          .expect_packet(0, com_quit)
                                          .wait_closed());
  ASSERT_TRUE(unix_server) << unix_server.error();
  Script tcp_script = ready("4194304");
  // No COM_QUIT is expected here, unlike in the test of a successful move: the TCP connection is
  // the one that open() returns.
  answer_socket(tcp_script, unix_server->socket_path()).wait_closed();
  auto tcp_server = ScriptedServer::listen_tcp(tcp_script);
  ASSERT_TRUE(tcp_server) << tcp_server.error();
  {
    auto connection = ServerConnection::open(loopback_options(*tcp_server));
    ASSERT_EQ(error_text(connection), "");
    EXPECT_EQ(connection->stream().kind(), StreamKind::Tcp);
    // Finished inside the block, while the TCP connection is still open, since the refused socket
    // connection must already be closed when open() returns. The TCP server can finish only after
    // the block has destroyed the connection.
    EXPECT_EQ(unix_server->finish().failures, "");
  }
  EXPECT_EQ(tcp_server->finish().failures, "");
}

TEST(Setup, AsksForTheSocketButStaysOnAConfiguredOne) {
  Script script = ready("4194304");
  // The question is asked even though the stream is a Unix-domain socket already, so the script
  // must answer it. The path differs from the configured one, and the client is expected to wait
  // for nothing more and keep its stream.
  answer_socket(script, "/elsewhere/mysqld.sock").wait_closed();
  auto server = ScriptedServer::listen_unix(scratch_socket_path("configured"), script);
  ASSERT_TRUE(server) << server.error();
  {
    ConnectionOptions options = unix_options(*server);
    options.host = std::string("localhost");
    options.prefer_socket = true;
    auto connection = ServerConnection::open(options);
    ASSERT_EQ(error_text(connection), "");
    EXPECT_EQ(connection->stream().kind(), StreamKind::UnixSocket);
  }
  EXPECT_EQ(server->finish().failures, "");
}

// An open that fails holds the address against its server only when the server went away
// before the login completed; one that answered, or served, keeps its place.
TEST(Setup, RemembersTheAddressOfAServerThatWentAwayBeforeTheLoginCompleted) {
  const Bytes too_many = err_packet(1040, "08004", "Too many connections");
  const Bytes denied = err_packet(1045, "28000", "Access denied");
  struct Case {
    const char* name;
    Script script;
    bool connect_limit;
    bool remembered;
  };
  // The line runs between silence and an answer. An ERR counts as an answer whether it comes
  // instead of the greeting or after the response, so neither refusal is remembered. A greeting
  // alone is not enough: a server that closes after the login response is remembered.
  const Case cases[] = {
      {"reset before the greeting", Script().close_with_reset(), false, true},
      {"closed before the greeting", Script().close(), false, true},
      {"closed after the login response",
       Script().send_packet(0, greeting()).expect_packet().close(), false, true},
      {"no greeting within the connect limit", Script().expect_packet(0, com_quit).wait_closed(),
       true, true},
      {"too many connections",
       Script().send_packet(0, too_many).expect_packet(0, com_quit).wait_closed(), false, false},
      {"access denied",
       Script()
           .send_packet(0, greeting())
           .expect_packet()
           .send_packet(2, denied)
           .expect_packet(0, com_quit)
           .wait_closed(),
       false, false},
      {"logged in and set up", ready("4194304").wait_closed(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::listen_tcp(c.script);
    ASSERT_TRUE(server) << server.error();
    ConnectionOptions options = tcp_options(*server);
    // Only the peer that never sends a greeting needs a limit. It waits for the client's COM_QUIT,
    // so the attempt has to be ended from the client's side.
    if (c.connect_limit) options.tcp_connect_timeout_ms = client::Duration{0, 50000000};
    // Declared outside the block below so that it outlives the connection and can be questioned
    // afterwards.
    AddressMemory failed_addresses;
    { auto connection = ServerConnection::open(options, failed_addresses); }
    EXPECT_EQ(server->finish().failures, "");

    // The server's address and another one, in the resolver's order: the server's goes last
    // if it is remembered.
    auto resolved = client::resolve_endpoints("127.0.0.1", server->port());
    ASSERT_TRUE(resolved);
    const auto another = client::resolve_endpoints("127.0.0.2", server->port());
    ASSERT_TRUE(another);
    resolved->push_back(another->front());
    const auto order = failed_addresses.order(*resolved);
    EXPECT_EQ(client::same_endpoint(order.back(), resolved->front()), c.remembered);
  }
}

// An ERR to the socket query is fatal to open(), whereas a NULL or unusable path merely leaves the
// client on TCP.
TEST(Setup, FailsWhenTheServerRefusesTheSocketQuery) {
  Script script = ready("4194304");
  script.expect_packet(0, query_packet("SELECT @@socket"))
      .send_packet(1, err_packet(1193, "HY000", "Unknown system variable 'socket'"))
      .expect_packet(0, com_quit)
      .wait_closed();
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(error_text(ServerConnection::open(loopback_options(*server))),
            "MySqlError { ERROR 1193 (HY000): Unknown system variable 'socket' }");
  EXPECT_EQ(server->finish().failures, "");
}

}  // namespace
}  // namespace quillpost::test
