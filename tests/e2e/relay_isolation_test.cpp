// Every datagram alone: what one datagram does to its session must not reach the datagram
// that next gets the same connection. With pool_min=1 datagram B always gets datagram A's
// connection, and stores what it sees of A's session state.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/relay_harness.hpp"

namespace quillpost {
namespace {

using test::MariaDbServer;
using test::ProcessResult;
using test::RunningRelay;
using test::ScratchTable;

constexpr const char* role = "qp_isolation_role";
constexpr const char* other_role = "qp_isolation_other";

struct Row {
  const char* name;
  std::string datagram_a;
  // What datagram B stores: SELECT this.
  std::string seen_by_b;
  // The rows of the scratch table afterwards: what a fresh session sees.
  std::string fresh;
};

class RelayIsolationEndToEnd : public test::MariaDbTest {
 protected:
  // Sends A then B through a relay with these settings and returns the stored rows; every
  // datagram must run without a message.
  std::string run_pair(const MariaDbServer& target, const std::string& parameters, const Row& row) {
    ScratchTable table(server(), "relay_seen", "(id SERIAL, seen TEXT)");
    RunningRelay relay = RunningRelay::start(target.socket_connection_string(parameters));
    relay.send(row.datagram_a);
    relay.send("INSERT INTO " + server().db + ".relay_seen (seen) SELECT " + row.seen_by_b);
    relay.settle();
    const ProcessResult result = relay.stop();
    EXPECT_EQ(result.stderr_text, "");
    return table.query("SELECT seen FROM relay_seen ORDER BY id");
  }

  test::ScratchObjects granted_role() const {
    const std::string accounts =
        "'" + server().user + "'@'localhost', '" + server().user + "'@'127.0.0.1'";
    return test::ScratchObjects(
        server(), std::string("CREATE ROLE ") + role + "; GRANT " + role + " TO " + accounts,
        std::string("DROP ROLE IF EXISTS ") + role);
  }
};

TEST_F(RelayIsolationEndToEnd, NextDatagramSeesAFreshSession) {
  const test::ScratchObjects granted = granted_role();
  const std::string db = server().db;
  const test::ScratchObjects procedures(
      server(),
      "CREATE PROCEDURE " + db + ".relay_use() EXECUTE IMMEDIATE 'USE information_schema'; " +
          "CREATE PROCEDURE " + db + ".relay_role() SQL SECURITY INVOKER SET ROLE " + role,
      "DROP PROCEDURE IF EXISTS " + db + ".relay_use; DROP PROCEDURE IF EXISTS " + db +
          ".relay_role");
  const std::string set_role = std::string("SET ROLE ") + role;
  const Row rows[] = {
      {"user variable", "SET @carried = 5", "IFNULL(@carried, 'unset')", "unset"},
      {"session variable", "SET SESSION wait_timeout = 12345",
       "@@SESSION.wait_timeout = @@GLOBAL.wait_timeout", "1"},
      {"session sql_mode with ANSI_QUOTES", "SET SESSION sql_mode = 'ANSI_QUOTES'",
       "@@SESSION.sql_mode = @@GLOBAL.sql_mode", "1"},
      // B's INSERT would land in a temporary table that shadows the scratch table.
      {"temporary table", "CREATE TEMPORARY TABLE relay_seen (id INT, seen TEXT)", "'real table'",
       "real table"},
      {"open transaction", "BEGIN; INSERT INTO " + db + ".relay_seen (seen) VALUES ('uncommitted')",
       "@@in_transaction", "0"},
      {"GET_LOCK", "DO GET_LOCK('relay_isolation', 0)", "IS_FREE_LOCK('relay_isolation')", "1"},
      {"SET NAMES", "SET NAMES latin1", "@@character_set_client", "utf8mb4"},
      {"USE alone", "USE information_schema", "DATABASE()", db},
      {"USE inside a multi-statement", "DO 1; use\ninformation_schema; DO 2", "DATABASE()", db},
      {"USE through EXECUTE IMMEDIATE", "EXECUTE IMMEDIATE 'USE information_schema'", "DATABASE()",
       db},
      {"USE in an executable comment", "/*!USE`information_schema`*/", "DATABASE()", db},
      {"USE inside a stored procedure", "CALL relay_use()", "DATABASE()", db},
      {"SET ROLE", set_role, "IFNULL(CURRENT_ROLE(), 'none')", "none"},
      {"SET ROLE through PREPARE", "PREPARE relay_role FROM '" + set_role + "'; EXECUTE relay_role",
       "IFNULL(CURRENT_ROLE(), 'none')", "none"},
      {"SET ROLE inside a stored procedure", "CALL relay_role()", "IFNULL(CURRENT_ROLE(), 'none')",
       "none"},
      {"USE and SET ROLE", "USE information_schema; " + set_role,
       "CONCAT(DATABASE(), ' ', IFNULL(CURRENT_ROLE(), 'none'))", db + " none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_pair(server(), "pool_min=1", row), row.fresh);
  }
}

// What the pool gives back after a datagram that chose a database or a role equals what a
// fresh login has, with and without a default role for the account, and it is given back on
// the same connection: no new login. Each datagram A runs after a first flagged datagram
// (from which the pool learns what a fresh login has, on a new connection) and after one
// that stores CONNECTION_ID(); B then stores its database, role and whether its connection
// is that one. A fresh relay's first datagram shows what a fresh login has.
TEST_F(RelayIsolationEndToEnd, RestoredSessionEqualsAFreshLogin) {
  const std::string db = server().db;
  const std::string accounts =
      "'" + server().user + "'@'localhost', '" + server().user + "'@'127.0.0.1'";
  auto for_each_account = [&](const std::string& statement) {
    return statement + " FOR '" + server().user + "'@'localhost'; " + statement + " FOR '" +
           server().user + "'@'127.0.0.1'";
  };
  const test::ScratchObjects roles(
      server(),
      std::string("CREATE ROLE ") + role + "; CREATE ROLE " + other_role + "; GRANT " + role +
          " TO " + accounts + "; GRANT " + other_role + " TO " + accounts,
      std::string("DROP ROLE IF EXISTS ") + role + "; DROP ROLE IF EXISTS " + other_role);
  const test::ScratchObjects procedures(
      server(),
      "CREATE PROCEDURE " + db + ".relay_use() EXECUTE IMMEDIATE 'USE information_schema'; " +
          "CREATE PROCEDURE " + db + ".relay_other() SQL SECURITY INVOKER SET ROLE " + other_role +
          "; CREATE PROCEDURE " + db + ".relay_none() SQL SECURITY INVOKER SET ROLE NONE",
      "DROP PROCEDURE IF EXISTS " + db + ".relay_use; DROP PROCEDURE IF EXISTS " + db +
          ".relay_other; DROP PROCEDURE IF EXISTS " + db + ".relay_none");

  const std::string set_other = std::string("SET ROLE ") + other_role;
  struct Restore {
    const char* name;
    std::string datagram_a;
  };
  const Restore rows[] = {
      {"SET ROLE", set_other},
      {"SET ROLE NONE", "SET ROLE NONE"},
      {"USE", "USE information_schema"},
      {"USE and SET ROLE", "USE information_schema; " + set_other},
      {"SET ROLE through EXECUTE IMMEDIATE", "EXECUTE IMMEDIATE '" + set_other + "'"},
      {"SET ROLE NONE through EXECUTE IMMEDIATE", "EXECUTE IMMEDIATE 'SET ROLE NONE'"},
      {"USE through EXECUTE IMMEDIATE", "EXECUTE IMMEDIATE 'USE information_schema'"},
      {"SET ROLE through PREPARE",
       "PREPARE relay_role FROM '" + set_other + "'; EXECUTE relay_role"},
      {"SET ROLE inside a procedure", "CALL " + db + ".relay_other()"},
      {"SET ROLE NONE inside a procedure", "CALL " + db + ".relay_none()"},
      {"USE inside a procedure", "CALL " + db + ".relay_use()"},
      {"role as a column alias", "SELECT 1 AS role"},
  };
  const std::string seen =
      "CONCAT(IFNULL(DATABASE(), 'none'), ' ', IFNULL(CURRENT_ROLE(), 'none'))";
  const std::string store = "INSERT INTO " + db + ".relay_seen (seen) SELECT ";
  const std::string store_seen =
      store + "CONCAT(" + seen + ", IF(CONNECTION_ID() = (SELECT seen FROM " + db +
      ".relay_seen WHERE id = 1), ' same connection', ' new connection'))";

  struct Setting {
    const char* name;
    bool default_role;
    bool with_database;
    std::string parameters;
  };
  const Setting settings[] = {
      {"no default role", false, true, "pool_min=1"},
      {"a default role", true, true, "pool_min=1"},
      {"a default role, compressed over TCP", true, true, "pool_min=1&compress=true"},
      {"no database configured", false, false, "pool_min=1"},
      {"a default role, no database configured", true, false, "pool_min=1"},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    std::optional<test::ScratchObjects> default_role;
    if (setting.default_role) {
      default_role.emplace(server(), for_each_account(std::string("SET DEFAULT ROLE ") + role),
                           for_each_account("SET DEFAULT ROLE NONE"));
    }
    MariaDbServer target = server();
    if (!setting.with_database) target.db = "";
    const bool tcp = setting.parameters.find("compress") != std::string::npos;
    auto start = [&] {
      return RunningRelay::start(tcp ? target.tcp_connection_string(setting.parameters)
                                     : target.socket_connection_string(setting.parameters));
    };
    std::string fresh;
    {
      ScratchTable table(server(), "relay_seen", "(id SERIAL, seen TEXT)");
      RunningRelay relay = start();
      relay.send(store + "CONNECTION_ID()");
      relay.send(store_seen);
      relay.settle();
      EXPECT_EQ(relay.stop().stderr_text, "");
      fresh = table.query("SELECT seen FROM relay_seen WHERE id > 1");
    }
    EXPECT_EQ(fresh, std::string(setting.with_database ? db : "none") + " " +
                         (setting.default_role ? role : "none") + " same connection");
    for (const Restore& row : rows) {
      SCOPED_TRACE(row.name);
      ScratchTable table(server(), "relay_seen", "(id SERIAL, seen TEXT)");
      RunningRelay relay = start();
      relay.send("SET ROLE NONE");
      relay.send(store + "CONNECTION_ID()");
      relay.send(row.datagram_a);
      relay.send(store_seen);
      relay.settle();
      EXPECT_EQ(relay.stop().stderr_text, "");
      EXPECT_EQ(table.query("SELECT seen FROM relay_seen WHERE id > 1"), fresh);
    }
  }
}

// SET DEFAULT ROLE changes what a fresh login has: the pool learns it again.
TEST_F(RelayIsolationEndToEnd, SetDefaultRoleIsLearnedAgain) {
  const std::string db = server().db;
  const std::string accounts =
      "'" + server().user + "'@'localhost', '" + server().user + "'@'127.0.0.1'";
  const test::ScratchObjects roles(
      server(),
      std::string("CREATE ROLE ") + other_role + "; GRANT " + other_role + " TO " + accounts,
      "SET DEFAULT ROLE NONE FOR '" + server().user + "'@'localhost'; SET DEFAULT ROLE NONE FOR '" +
          server().user + "'@'127.0.0.1'; DROP ROLE IF EXISTS " + other_role);
  const Row row{"SET DEFAULT ROLE", std::string("SET DEFAULT ROLE ") + other_role,
                "IFNULL(CURRENT_ROLE(), 'none')", other_role};
  // The first flagged datagram makes the pool learn that a fresh login has no role.
  ScratchTable table(server(), "relay_seen", "(id SERIAL, seen TEXT)");
  RunningRelay relay = RunningRelay::start(server().socket_connection_string("pool_min=1"));
  relay.send("SET ROLE NONE");
  relay.send(row.datagram_a);
  relay.send("INSERT INTO " + db + ".relay_seen (seen) SELECT " + row.seen_by_b);
  relay.send("SET ROLE NONE");
  relay.send("INSERT INTO " + db + ".relay_seen (seen) SELECT " + row.seen_by_b);
  relay.send("SET DEFAULT ROLE NONE");
  relay.settle();
  EXPECT_EQ(relay.stop().stderr_text, "");
  EXPECT_EQ(table.query("SELECT seen FROM relay_seen ORDER BY id"),
            std::string(other_role) + "\n" + other_role);
}

// A prepared statement cannot be seen from SQL without running it: B runs it, and a fresh
// session refuses the EXECUTE after B has stored its own row.
TEST_F(RelayIsolationEndToEnd, NextDatagramCannotRunAPreparedStatement) {
  ScratchTable table(server(), "relay_seen", "(id SERIAL, seen TEXT)");
  RunningRelay relay = RunningRelay::start(server().socket_connection_string("pool_min=1"));
  relay.send("PREPARE relay_statement FROM 'INSERT INTO " + server().db +
             ".relay_seen (seen) VALUES (''leaked'')'");
  relay.send("INSERT INTO relay_seen (seen) VALUES ('fresh'); EXECUTE relay_statement");
  relay.settle();
  const ProcessResult result = relay.stop();
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(table.query("SELECT seen FROM relay_seen ORDER BY id"), "fresh");
}

// With no database in the connection string a fresh login has none, and so must the session
// after a USE.
TEST_F(RelayIsolationEndToEnd, WithoutAConfiguredDatabaseUseIsUndoneToNone) {
  MariaDbServer without_db = server();
  without_db.db = "";
  const Row row{"USE without a configured database", "USE " + server().db,
                "IFNULL(DATABASE(), 'none')", "none"};
  EXPECT_EQ(run_pair(without_db, "pool_min=1", row), row.fresh);
}

// reset_connection=false leaves the session as the datagram left it, USE and all.
TEST_F(RelayIsolationEndToEnd, WithoutResetTheStateIsKept) {
  const std::string db = server().db;
  const Row rows[] = {
      {"user variable", "SET @carried = 5", "IFNULL(@carried, 'unset')", "5"},
      {"USE", "USE information_schema", "DATABASE()", "information_schema"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_pair(server(), "pool_min=1&reset_connection=false", row), row.fresh);
  }
}

}  // namespace
}  // namespace quillpost
