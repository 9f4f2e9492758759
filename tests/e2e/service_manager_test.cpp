// The built relay under a service manager: receiving on the socket it is passed (started by
// systemd's own socket activation tool), and telling the manager when it is ready, how it is
// doing and when it stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/relay_harness.hpp"
#include "support/notify_receiver.hpp"

namespace quillpost {
namespace {

using test::NotifyReceiver;
using test::ProcessOptions;
using test::ProcessResult;
using test::RunningRelay;

// Debian's systemd package ships it; no running service manager is needed.
constexpr const char* socket_activate = "/usr/bin/systemd-socket-activate";

const std::string bind_report_head = "Error: failed to bind a UDP socket\n\nCaused by:\n    ";

// The relay started by systemd-socket-activate, which binds what `launcher` asks for, waits
// for the first datagram or connection, and then runs the relay with `relay_arguments` in its
// own place, the sockets from descriptor 3 on.
ProcessOptions activated(std::vector<std::string> launcher,
                         const std::vector<std::string>& relay_arguments) {
  ProcessOptions options;
  options.program = socket_activate;
  // Its notes ("Listening on ...") would mix with the relay's standard error. It passes the
  // relay a fresh environment of its own: no variable of this one reaches the relay.
  options.environment = {"SYSTEMD_LOG_LEVEL=warning"};
  options.arguments = std::move(launcher);
  options.arguments.push_back(QUILLPOST_BINARY);
  options.arguments.insert(options.arguments.end(), relay_arguments.begin(), relay_arguments.end());
  return options;
}

// Opens a TCP connection to 127.0.0.1:port and leaves it open for as long as it lives.
class TcpConnection {
 public:
  explicit TcpConnection(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the activation socket");
    }
  }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection() { ::close(fd_); }

 private:
  int fd_;
};

class ServiceManagerEndToEnd : public test::MariaDbTest {
 protected:
  void SetUp() override {
    test::MariaDbTest::SetUp();
    if (IsSkipped()) return;
    if (!std::filesystem::exists(socket_activate)) {
      GTEST_SKIP() << socket_activate << " is missing: scripts/deps installs it (package systemd)";
    }
  }
};

TEST_F(ServiceManagerEndToEnd, RelaysOnTheSocketItIsPassed) {
  struct Case {
    const char* name;
    std::string address;  // for the launcher; {port} is replaced
    bool port_option;     // -p with the socket's port
  };
  const Case cases[] = {
      {"IPv4", "0.0.0.0:{port}", false},
      // A dual-stack socket: datagrams to 127.0.0.1 reach it too.
      {"IPv6", "[::]:{port}", false},
      {"--port naming the socket's port", "0.0.0.0:{port}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchTable table(server(), "relay_activated", "(id SERIAL, v TEXT)");
    const std::uint16_t port = test::free_udp_port();
    std::string address = c.address;
    address.replace(address.find("{port}"), 6, std::to_string(port));
    std::vector<std::string> arguments = {"-c", server().tcp_connection_string("pool_min=1")};
    if (c.port_option) arguments.insert(arguments.end(), {"-p", std::to_string(port)});
    RunningRelay relay =
        RunningRelay::launch(activated({"--datagram", "-l", address}, arguments), port);
    // A datagram sent before the launcher has bound its socket would be lost.
    ASSERT_TRUE(relay.wait_until_bound());
    relay.send("INSERT INTO relay_activated (v) VALUES ('first')");
    relay.send("SELECT * FROM relay_activated");
    relay.send("INSERT INTO relay_activated (v) VALUES ('second')");
    relay.settle();
    const ProcessResult result = relay.stop();

    EXPECT_EQ(result.stdout_text,
              "INSERT INTO relay_activated (v) VALUES ('first')\n"
              "SELECT * FROM relay_activated\n"
              "INSERT INTO relay_activated (v) VALUES ('second')\n");
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_EQ(table.query("SELECT v FROM relay_activated ORDER BY id"), "first\nsecond");
  }
}

// The pool is created first, then what was passed in is checked: a pool that fails is
// reported before the socket is looked at.
TEST_F(ServiceManagerEndToEnd, RefusesWhatItCannotReceiveOnWithTheBindReport) {
  // Some cases listen on it with TCP, the others with UDP.
  const std::uint16_t port = test::free_tcp_and_udp_port();
  const std::uint16_t other_port = test::free_udp_port();
  const std::string listen = "0.0.0.0:" + std::to_string(port);
  const std::string pool = server().tcp_connection_string("pool_min=1");
  // Nothing listens on TCP port 1 of the loopback interface.
  const std::string no_server = "mysql://" + server().user + "@127.0.0.1:1/" + server().db;
  enum class Trigger { Datagram, Connection, None };
  struct Case {
    const char* name;
    ProcessOptions options;
    Trigger trigger;
    std::string expected;
  };
  ProcessOptions not_a_socket;
  not_a_socket.program = "/bin/sh";
  not_a_socket.arguments = {"-c",
                            "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" \"$@\" 3</dev/null",
                            QUILLPOST_BINARY, "-c", pool};
  const Case cases[] = {
      {"stream socket", activated({"-l", listen}, {"-c", pool}), Trigger::Connection,
       bind_report_head +
           "file descriptor 3, passed by the service manager (LISTEN_FDS=1), is a stream socket, "
           "not a datagram socket\n"},
      {"two sockets",
       activated({"--datagram", "-l", listen, "-l", "0.0.0.0:" + std::to_string(other_port)},
                 {"-c", pool}),
       Trigger::Datagram,
       bind_report_head +
           "the service manager passed 2 file descriptors (LISTEN_FDS=2); quillpost receives on "
           "exactly one datagram socket\n"},
      {"--port naming another port",
       activated({"--datagram", "-l", listen}, {"-c", pool, "--port", std::to_string(other_port)}),
       Trigger::Datagram,
       bind_report_head + "--port names port " + std::to_string(other_port) +
           ", but the socket passed by the service manager is on port " + std::to_string(port) +
           ": leave out --port, or name the socket's port\n"},
      {"not a socket", not_a_socket, Trigger::None,
       bind_report_head +
           "file descriptor 3, passed by the service manager (LISTEN_FDS=1), is a character "
           "device, not a socket\n"},
      {"stream socket, no server", activated({"-l", listen}, {"-c", no_server}),
       Trigger::Connection,
       "Error: failed to create a MySQL connection pool\n\nCaused by:\n    DriverError { Could "
       "not connect to address `127.0.0.1:1': Connection refused (os error 111) }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Process process = test::Process::start(c.options);
    // The launcher binds, then starts the relay at the first sign of a peer.
    std::optional<TcpConnection> connection;
    if (c.trigger == Trigger::Connection) {
      ASSERT_TRUE(test::eventually([&] {
        try {
          connection.emplace(port);
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      }));
    } else if (c.trigger == Trigger::Datagram) {
      ASSERT_TRUE(test::wait_until_bound(process, port));
      test::send_datagram(port, "SELECT 1");
    }
    const ProcessResult result = process.wait();

    EXPECT_EQ(result.stderr_text, c.expected);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.exit_status, 1);
  }
}

TEST_F(ServiceManagerEndToEnd, IsReadyOnlyOnceThePoolIsOpen) {
  const test::Account account{"qp_e2e_ready", "ready-pw"};
  test::ScratchAccount scratch(server(), account, "ALL ON " + server().db + ".*");
  // Over TCP only, so that each pooled connection is one session of this account.
  const std::string connection_string =
      server().tcp_connection_string(account, "pool_min=3&prefer_socket=false");
  const auto sessions = [&] { return test::server_connection_count(server(), account.user); };

  for (auto kind : {NotifyReceiver::Kind::Path, NotifyReceiver::Kind::Abstract}) {
    SCOPED_TRACE(kind == NotifyReceiver::Kind::Path ? "path" : "abstract name");
    NotifyReceiver receiver(kind);
    const std::uint16_t port = test::free_udp_port();
    ProcessOptions options = test::relay_options(port, connection_string);
    options.environment.push_back(receiver.environment_entry());
    RunningRelay relay = RunningRelay::launch(options, port);
    const std::optional<std::string> ready = receiver.next(test::e2e_step_limit);
    const int sessions_when_ready = sessions();

    EXPECT_EQ(ready, "READY=1\nSTATUS=Listening on UDP port " + std::to_string(port) +
                         "; server connections open: 3");
    EXPECT_EQ(sessions_when_ready, 3);
    relay.send("DO 1");
    relay.settle();
    const ProcessResult result = relay.stop();
    EXPECT_EQ(result.stdout_text, "DO 1\n");
    ASSERT_TRUE(test::eventually([&] { return sessions() == 0; }));
  }

  // Two connections open, the third is refused: never ready, and the reason to stop.
  ASSERT_TRUE(
      server().admin_sql("ALTER USER " + scratch.name() + " WITH MAX_USER_CONNECTIONS 2").ok());
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  ProcessOptions options = test::relay_options(test::free_udp_port(), connection_string);
  options.environment.push_back(receiver.environment_entry());
  const ProcessResult result = test::run_process(options);

  const std::string refused = "MySqlError { ERROR 1226 (42000): User '" + account.user +
                              "' has exceeded the 'max_user_connections' resource (current "
                              "value: 2) }";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.stderr_text,
            "Error: failed to create a MySQL connection pool\n\nCaused by:\n    " + refused + "\n");
  EXPECT_EQ(receiver.queued(),
            std::vector<std::string>{
                "STOPPING=1\nSTATUS=Stopping after a failure: failed to create a MySQL "
                "connection pool: " +
                refused});
}

TEST_F(ServiceManagerEndToEnd, KeepsItsStatusCurrentAndSaysWhenItStops) {
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  const std::uint16_t port = test::free_udp_port();
  ProcessOptions options = test::relay_options(port, server().tcp_connection_string("pool_min=1"));
  options.environment.push_back(receiver.environment_entry());
  RunningRelay relay = RunningRelay::launch(options, port);
  ASSERT_TRUE(receiver.next(test::e2e_step_limit).has_value());

  relay.send("\xFF");
  relay.send("SELEKT 1");
  for (int i = 0; i < 5; ++i) relay.send("DO 1");
  relay.settle();
  // Then nothing more comes: the counts of the whole burst are sent all the same, within
  // about a second of the last status, without a datagram to carry them.
  const std::string final_status =
      "STATUS=Listening on UDP port " + std::to_string(port) +
      "; datagrams relayed: 6, refused by the server: 1, dropped as not UTF-8: 1, dropped by the "
      "kernel (queue full): 0";
  std::vector<std::string> statuses;
  ASSERT_TRUE(test::eventually([&] {
    const auto message = receiver.next(std::chrono::milliseconds(100));
    if (message) statuses.push_back(*message);
    return message == final_status;
  })) << (statuses.empty() ? std::string("no status") : statuses.back());

  {
    test::StoppedServer stopped(server());
    relay.send("SELECT 1");
    const ProcessResult result = relay.wait();
    EXPECT_EQ(result.exit_status, 1);
  }
  EXPECT_EQ(receiver.queued(),
            std::vector<std::string>{
                "STOPPING=1\nSTATUS=Stopping after a failure: DriverError { Could not connect to "
                "address `127.0.0.1:" +
                std::to_string(server().port) + "': Connection refused (os error 111) }"});
}

}  // namespace
}  // namespace quillpost
