// The relay against MariaDB configured in the ordinary ways people configure it: it starts,
// runs a datagram, prints a refused one's error exactly, and prints nothing else.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/relay_harness.hpp"
#include "main/autocommit_notice.hpp"

namespace quillpost {
namespace {

using test::ProcessResult;
using test::RunningRelay;
using test::ScratchTable;

struct Row {
  const char* name;
  std::vector<std::string> options;
  // Sent in order on one connection (pool_min=1), so that later ones run after a reset.
  std::vector<std::string> datagrams;
  // Run by the superuser afterwards, and what it must show.
  std::string check;
  std::string stored;
  // Lines before the refused datagram's.
  std::string stderr_before;
  std::string parameters = "pool_min=1";
};

const std::string insert = "INSERT INTO relay_config (v) VALUES ";
const std::string refused = "INSERT INTO relay_nosuch VALUES (1)";

TEST(ServerConfigurationEndToEnd, RelayRunsAgainstEveryConfiguration) {
  QUILLPOST_REQUIRE_MARIADB(shared);
  const std::string long_text(1100, 'x');
  const std::string refused_line =
      "MySqlError { ERROR 1146 (42S02): Table '" + shared.db + ".relay_nosuch' doesn't exist }\n";
  const std::string stored_values = "SELECT v FROM relay_config ORDER BY id";
  const Row rows[] = {
      {"sql_mode=ANSI",
       {"--sql-mode=ANSI"},
       {"INSERT INTO \"relay_config\" (\"v\") VALUES ('quoted')", insert + "('again')"},
       stored_values,
       "quoted\nagain",
       ""},
      {"sql_mode=NO_BACKSLASH_ESCAPES",
       {"--sql-mode=NO_BACKSLASH_ESCAPES"},
       {insert + "('a\\b')"},
       "SELECT v = CONCAT('a', CHAR(92), 'b') FROM relay_config",
       "1",
       ""},
      {"sql_mode=ORACLE",
       {"--sql-mode=ORACLE"},
       {insert + "('a' || 'b')", insert + "('again')"},
       stored_values,
       "ab\nagain",
       ""},
      {"character_set_server=latin1",
       {"--character-set-server=latin1", "--collation-server=latin1_swedish_ci"},
       {insert + "('\xc3\xa9')", insert + "('\xc3\xa9')"},
       "SELECT HEX(v) FROM relay_config ORDER BY id",
       "C3A9\nC3A9",
       ""},
      {"max_allowed_packet=1024",
       {"--max-allowed-packet=1024"},
       {insert + "('" + long_text + "')", insert + "('short')"},
       stored_values,
       "short",
       "CodecError { Packet is larger than max_allowed_packet }\n"},
      {"lower_case_table_names=1",
       {"--lower-case-table-names=1"},
       {"INSERT INTO RELAY_CONFIG (v) VALUES ('upper')", insert + "('lower')"},
       stored_values,
       "upper\nlower",
       ""},
      {"skip-name-resolve",
       {"--skip-name-resolve"},
       {insert + "('plain')"},
       stored_values,
       "plain",
       ""},
      {"autocommit=0",
       {"--autocommit=0"},
       {insert + "('rolled back')", insert + "('committed'); COMMIT"},
       stored_values,
       "committed",
       std::string(autocommit_off_text) + "\n"},
      // No login at start: the line comes with the first datagram's connection.
      {"autocommit=0, pool_min=0",
       {"--autocommit=0"},
       {insert + "('rolled back')", insert + "('committed'); COMMIT"},
       stored_values,
       "committed",
       std::string(autocommit_off_text) + "\n",
       "pool_min=0"},
  };

  test::ConfiguredMariaDb configured(shared);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::CommandResult started = configured.start(row.options);
    ASSERT_TRUE(started.ok()) << started.output;
    const test::MariaDbServer& server = configured.server();
    ScratchTable table(server, "relay_config",
                       "(id INT AUTO_INCREMENT PRIMARY KEY, v TEXT CHARACTER SET utf8mb4)");

    // A relay that does not start fails its row only: the other rows still show theirs.
    try {
      RunningRelay relay = RunningRelay::start(server.tcp_connection_string(row.parameters));
      std::string echoes;
      for (const std::string& datagram : row.datagrams) {
        relay.send(datagram);
        echoes += datagram + "\n";
      }
      relay.send(refused);
      relay.settle();
      const ProcessResult result = relay.stop();

      EXPECT_EQ(result.stdout_text, echoes + refused + "\n");
      EXPECT_EQ(result.stderr_text, row.stderr_before + refused_line);
      EXPECT_EQ(table.query(row.check), row.stored);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

}  // namespace
}  // namespace quillpost
