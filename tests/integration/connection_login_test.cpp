// Logins against the private MariaDB server: each account's method, the refusals the
// server and the client make, and the move of a localhost connection onto the server's
// Unix-domain socket.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "connection_helpers.hpp"
#include "support/mariadb.hpp"

namespace quillpost::test {
namespace {

using client::StreamKind;

class ConnectionLogin : public MariaDbTest {
 protected:
  // The server's count of a global status variable, read as its superuser.
  long global_status(const std::string& name) const {
    CommandResult result = server().admin_sql("SHOW GLOBAL STATUS LIKE '" + name + "'");
    EXPECT_TRUE(result.ok()) << result.output;
    return std::stol(result.output.substr(result.output.find('\t') + 1));
  }

  // Waits (a few seconds at most) until no client but the asking one is connected, so that
  // connections of earlier tests that are still closing do not move the counters.
  void wait_until_quiet() const {
    constexpr int attempts = 50;
    for (int i = 0; i < attempts; ++i) {
      CommandResult result = server().admin_sql(
          "SELECT COUNT(*) FROM information_schema.processlist WHERE command <> 'Daemon' AND id "
          "<> CONNECTION_ID()");
      if (result.ok() && result.output == "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

TEST_F(ConnectionLogin, LogsInWithTheNativeMethodAndReportsARefusedPassword) {
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
    std::string account_host = "127.0.0.1";  // as the server names the logged-in account
  };
  const Account wrong{server().user, "not-the-password"};
  const Case cases[] = {
      {"TCP", server().tcp_connection_string("prefer_socket=false"), ""},
      {"socket", server().socket_connection_string(), "", "localhost"},
      {"wrong password over TCP", server().tcp_connection_string(wrong, "prefer_socket=false"),
       "MySqlError { ERROR 1045 (28000): Access denied for user 'quillpost'@'127.0.0.1' (using "
       "password: YES) }"},
      {"wrong password over the socket", server().socket_connection_string(wrong),
       "MySqlError { ERROR 1045 (28000): Access denied for user 'quillpost'@'localhost' (using "
       "password: YES) }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = open_connection(c.url);
    EXPECT_EQ(error_text(connection), c.expected);
    if (!connection) continue;
    EXPECT_EQ(connection->auth_plugin().name, "mysql_native_password");
    EXPECT_EQ(connection->mariadb_version()->major, 10);
    EXPECT_EQ(connection->stream().max_packet_size(), 67108864u);
    EXPECT_EQ(scalar(*connection, "SELECT CURRENT_USER()"), server().user + "@" + c.account_host);
  }
}

TEST_F(ConnectionLogin, EachAccountMethodEndsAsThisClientDecides) {
  struct Case {
    const char* name;
    const Account& account;
    std::string parameters;
    std::string expected;
  };
  const Case cases[] = {
      // The server asks for its ed25519 client method by the name it gives that side.
      {"ed25519", ed25519_account, "",
       "DriverError { Unknown authentication protocol: `client_ed25519` }"},
      {"old password with secure_auth", old_password_account, "",
       "DriverError { `old_mysql_password` plugin is insecure and disabled by default }"},
      {"old password without secure_auth", old_password_account, "secure_auth=false", ""},
      {"no password", no_password_account, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool over_socket : {false, true}) {
      SCOPED_TRACE(over_socket ? "socket" : "TCP");
      const std::string url =
          over_socket
              ? server().socket_connection_string(c.account, c.parameters)
              : server().tcp_connection_string(
                    c.account, c.parameters.empty() ? "prefer_socket=false"
                                                    : c.parameters + "&prefer_socket=false");
      auto connection = open_connection(url);
      EXPECT_EQ(error_text(connection), c.expected);
      if (connection) {
        EXPECT_EQ(scalar(*connection, "SELECT 1"), "1");
      }
    }
  }
}

// With the default prefer_socket, a connection to localhost over TCP moves onto the
// server's socket and says goodbye to the TCP connection with COM_QUIT, which the server
// counts as a clean end (a connection dropped without it counts as aborted).
TEST_F(ConnectionLogin, LocalhostMovesOntoTheServersSocket) {
  const std::string url = "mysql://" + server().user + ":" + server().password +
                          "@localhost:" + std::to_string(server().port) + "/" + server().db;
  wait_until_quiet();
  const long connections_before = global_status("Connections");
  const long aborted_before = global_status("Aborted_clients");
  {
    auto connection = open_connection(url);
    ASSERT_EQ(error_text(connection), "");
    EXPECT_EQ(connection->stream().kind(), StreamKind::UnixSocket);
    EXPECT_EQ(scalar(*connection,
                     "SELECT host FROM information_schema.processlist WHERE id = CONNECTION_ID()"),
              "localhost");
    connection->quit();
  }
  // The TCP and the socket connection, and two of admin_sql: one above, one below.
  EXPECT_EQ(global_status("Connections") - connections_before, 2 + 2);
  EXPECT_EQ(global_status("Aborted_clients"), aborted_before);
}

}  // namespace
}  // namespace quillpost::test
