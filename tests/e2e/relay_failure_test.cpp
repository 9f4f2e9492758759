// How the built relay ends: exit reports and statuses for failures at start and while it runs,
// a broken standard output, and a termination signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/relay_harness.hpp"

namespace quillpost {
namespace {

using test::ProcessResult;
using test::RunningRelay;
using test::ScratchAccount;
using test::StoppedServer;

const std::string pool_report_head =
    "Error: failed to create a MySQL connection pool\n\nCaused by:\n    ";

// A loopback TCP port on which nothing listens: a connection there is refused.
std::uint16_t closed_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback TCP port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

long server_status(const test::MariaDbServer& server, const std::string& name) {
  const test::CommandResult result = server.admin_sql(
      "SELECT VARIABLE_VALUE FROM "
      "information_schema.GLOBAL_STATUS WHERE "
      "VARIABLE_NAME = '" +
      name + "'");
  if (!result.ok()) throw std::runtime_error(name + ": " + result.output);
  return std::stol(result.output);
}

class RelayFailureEndToEnd : public test::MariaDbTest {};

TEST_F(RelayFailureEndToEnd, ReportsABusyPortAfterOpeningThePool) {
  test::BoundUdpPort taken;
  const long connections_before = server_status(server(), "CONNECTIONS");
  // Through the socket each pooled connection is one server connection; over loopback TCP it
  // would be two, since the relay moves on to the server's socket.
  const ProcessResult result = test::run_process(
      test::relay_options(taken.port(), server().socket_connection_string("pool_min=2")));

  EXPECT_EQ(result.stderr_text,
            "Error: failed to bind a UDP socket\n\nCaused by:\n    Address already in use (os "
            "error 98)\n");
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.exit_status, 1);
  // The pool's two logins, and the query that reads the counter.
  EXPECT_EQ(server_status(server(), "CONNECTIONS") - connections_before, 3);
}

// The port is taken in every case: a failed pool ends the relay before it tries to bind.
TEST_F(RelayFailureEndToEnd, ReportsAPoolThatCannotBeCreatedBeforeBinding) {
  const std::string refused = std::to_string(closed_tcp_port());
  // The test account may only see its own database, so the server calls any other one out of
  // reach; an account that may read everything is told that the database does not exist.
  const test::Account wide{"qp_e2e_wide", "wide-pw"};
  ScratchAccount wide_account(server(), wide, "SELECT ON *.*");
  struct Case {
    const char* name;
    std::string connection_string;
    std::string cause;
  };
  const Case cases[] = {
      {"wrong password", server().tcp_connection_string(test::Account{server().user, "wrong"}),
       "MySqlError { ERROR 1045 (28000): Access denied for user '" + server().user +
           "'@'127.0.0.1' (using password: YES) }"},
      {"database out of reach", server().tcp_connection_string("db_name=relay_no_such_db"),
       "MySqlError { ERROR 1044 (42000): Access denied for user '" + server().user +
           "'@'127.0.0.1' to database 'relay_no_such_db' }"},
      {"unknown database", server().tcp_connection_string(wide, "db_name=relay_no_such_db"),
       "MySqlError { ERROR 1049 (42000): Unknown database 'relay_no_such_db' }"},
      {"no server", "mysql://" + server().user + "@127.0.0.1:" + refused + "/" + server().db,
       "DriverError { Could not connect to address `127.0.0.1:" + refused +
           "': Connection refused (os error 111) }"},
  };
  test::BoundUdpPort taken;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result =
        test::run_process(test::relay_options(taken.port(), c.connection_string));
    EXPECT_EQ(result.stderr_text, pool_report_head + c.cause + "\n");
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.exit_status, 1);
  }
}

TEST_F(RelayFailureEndToEnd, EndsWhenNoConnectionCanBeHadForADatagram) {
  RunningRelay relay = RunningRelay::start(server().tcp_connection_string("pool_min=2"));
  {
    StoppedServer stopped(server());
    relay.send("SELECT 1");
    const ProcessResult result = relay.wait();

    EXPECT_EQ(result.stdout_text, "SELECT 1\n");
    // No context line: the error is passed up as it is.
    EXPECT_EQ(result.stderr_text, "Error: DriverError { Could not connect to address `127.0.0.1:" +
                                      std::to_string(server().port) +
                                      "': Connection refused (os error 111) }\n");
    EXPECT_EQ(result.exit_status, 1);
  }
}

TEST_F(RelayFailureEndToEnd, StopsWithStatus101WhenStdoutIsABrokenPipe) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[0]);
  const std::uint16_t port = test::free_udp_port();
  test::ProcessOptions options =
      test::relay_options(port, server().tcp_connection_string("pool_min=1"));
  options.stdout_fd = pipe_ends[1];
  test::Process process = test::Process::start(options);
  ::close(pipe_ends[1]);
  ASSERT_TRUE(test::wait_until_bound(process, port));
  test::send_datagram(port, "SELECT 1");
  const ProcessResult result = process.wait();

  EXPECT_EQ(result.exit_status, 101);
  // The first line names the thread and the source location, which may move.
  const std::size_t first_end = result.stderr_text.find('\n');
  ASSERT_NE(first_end, std::string::npos) << result.stderr_text;
  EXPECT_EQ(result.stderr_text.substr(first_end + 1),
            "failed printing to stdout: Broken pipe (os error 32)\n"
            "hint: set QUILLPOST_BACKTRACE=1 to show a stack backtrace\n");
}

TEST_F(RelayFailureEndToEnd, WritesToTheNullDeviceWhenStdoutIsClosedAtStart) {
  test::ScratchTable table(server(), "relay_closed", "(v INT)");
  const std::uint16_t port = test::free_udp_port();
  const test::ProcessOptions relay =
      test::relay_options(port, server().tcp_connection_string("pool_min=1"));
  test::ProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "exec >&- && exec \"$0\" \"$@\"", relay.program};
  options.arguments.insert(options.arguments.end(), relay.arguments.begin(), relay.arguments.end());
  test::Process process = test::Process::start(options);
  ASSERT_TRUE(test::wait_until_bound(process, port));
  test::send_datagram(port, "INSERT INTO relay_closed VALUES (1)");
  ASSERT_TRUE(
      test::eventually([&] { return table.query("SELECT COUNT(*) FROM relay_closed") == "1"; }));
  process.kill(SIGKILL);
  const ProcessResult result = process.wait();

  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.stderr_text, "");
}

TEST_F(RelayFailureEndToEnd, EndsOnATerminationSignalWithoutAReport) {
  RunningRelay relay = RunningRelay::start(server().tcp_connection_string("pool_min=1"));
  relay.send("SELECT 1");
  relay.settle();
  ::kill(relay.pid(), SIGTERM);
  const ProcessResult result = relay.wait();

  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.exit_status, std::nullopt);
  EXPECT_EQ(result.stdout_text, "SELECT 1\n");
  EXPECT_EQ(result.stderr_text, "");
}

}  // namespace
}  // namespace quillpost
