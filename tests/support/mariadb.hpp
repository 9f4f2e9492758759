// The private MariaDB server that scripts/mariadb starts for the tests.
//
// scripts/test starts one and exports its QUILLPOST_TEST_MYSQL_* variables. Without them, ctest
// starts one through its fixture (scripts/test-server), whose variables the tests read from
// the build folder. To run a test binary by hand:
//   d=$(mktemp -d /tmp/qp-XXXXXX) && scripts/mariadb start "$d" && eval "$(scripts/mariadb env
//   "$d")"
// Without them the tests that need a server skip themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quillpost::test {

// A login made by scripts/mariadb. An empty password puts none in the connection string.
struct Account {
  std::string user;
  std::string password;
};

// Further accounts of the private server, all with rights on the test database only.
inline const Account ed25519_account{"qp_ed25519", "pw"};
inline const Account old_password_account{"qp_old", "oldpw"};  // mysql_old_password
inline const Account no_password_account{"qp_nopw", ""};

// A command's exit status and everything it wrote (standard output and error together).
struct CommandResult {
  int status = -1;
  std::string output;
  bool ok() const { return status == 0; }
};

// Runs a shell command line and waits for it.
CommandResult run_command(const std::string& command_line);

// Single-quotes a word for the shell.
std::string shell_quote(std::string_view word);

struct MariaDbServer {
  std::string host;  // 127.0.0.1
  std::uint16_t port = 0;
  std::string socket;
  std::string user;  // the main test account: the test database, PROCESS, CONNECTION ADMIN
  std::string password;
  std::string db;
  std::string dir;            // what scripts/mariadb was given
  std::string admin_command;  // the mariadb client as the server's superuser, over the socket

  Account account() const { return {user, password}; }

  // "mysql://user:password@127.0.0.1:port/db", then "?" and the parameters when given
  // (for example "pool_min=1&compress=true").
  std::string tcp_connection_string(std::string_view parameters = "") const;
  std::string tcp_connection_string(const Account& login, std::string_view parameters = "") const;
  // The same through the server's Unix socket: host localhost and the socket parameter.
  std::string socket_connection_string(std::string_view parameters = "") const;
  std::string socket_connection_string(const Account& login,
                                       std::string_view parameters = "") const;

  // Runs SQL as the superuser; the output is tab-separated, without column names, with the
  // last newline removed. On failure the output holds the client's error message.
  CommandResult admin_sql(std::string_view sql) const;

  // Stops and starts the same server (same data, port and socket): every open connection is
  // dropped. Returns what scripts/mariadb printed, with its status.
  CommandResult restart() const;
};

// A further private server in a folder of its own, for tests that need mariadbd started with
// options of their own (scripts/mariadb start DIR OPTION...). It has the accounts and the
// database of every private server, such as `like`. The first start creates its data; later
// starts reuse them. Ending it stops the server, whatever the test's outcome, and removes the
// folder.
class ConfiguredMariaDb {
 public:
  explicit ConfiguredMariaDb(const MariaDbServer& like);
  ConfiguredMariaDb(const ConfiguredMariaDb&) = delete;
  ConfiguredMariaDb& operator=(const ConfiguredMariaDb&) = delete;
  ~ConfiguredMariaDb();

  // Stops the server if it runs, then starts it with exactly these mariadbd options. On
  // failure the result holds what scripts/mariadb printed.
  CommandResult start(const std::vector<std::string>& options);
  // Valid after a successful start.
  const MariaDbServer& server() const { return server_; }

 private:
  CommandResult script(std::string_view command, const std::vector<std::string>& options = {});
  std::string dir_;
  MariaDbServer server_;
};

// The server described by the environment or the fixture's file, or nullopt without one.
std::optional<MariaDbServer> mariadb_server_from_env();

// Why a test that needs the server was skipped.
inline constexpr const char* mariadb_missing_text =
    "no private MariaDB server: QUILLPOST_TEST_MYSQL_* are not set and ctest's fixture has "
    "started none (see tests/support/mariadb.hpp to start one by hand)";

// In a test body: declares `name` as the private server, or skips the test without one.
#define QUILLPOST_REQUIRE_MARIADB(name)                                         \
  const auto name##_or_none = ::quillpost::test::mariadb_server_from_env();     \
  if (!name##_or_none) GTEST_SKIP() << ::quillpost::test::mariadb_missing_text; \
  const ::quillpost::test::MariaDbServer& name = *name##_or_none

// A fixture for test suites that all need the server.
class MariaDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = mariadb_server_from_env();
    if (!server_) GTEST_SKIP() << mariadb_missing_text;
  }
  const MariaDbServer& server() const { return *server_; }

 private:
  std::optional<MariaDbServer> server_;
};

}  // namespace quillpost::test
