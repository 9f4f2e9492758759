// Connections the server has dropped (a restart, KILL) are given up under every combination
// of the health check and the reset, so the relay recovers instead of failing forever.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/relay_harness.hpp"

namespace quillpost {
namespace {

using test::ProcessResult;
using test::RunningRelay;
using test::ScratchTable;

constexpr int pool_size = 3;
const std::string insert_row = "INSERT INTO relay_recovery (v) VALUES (1)";

long line_count(const std::string& text) {
  return std::count(text.begin(), text.end(), '\n');
}

class RelayRecoveryEndToEnd : public test::MariaDbTest {
 protected:
  // Ends every connection of the test account on the server's side and waits until the
  // server has let them go, so that the relay's next write to one of them fails.
  void kill_relay_connections() const {
    const std::string ids = server()
                                .admin_sql(
                                    "SELECT ID FROM information_schema.PROCESSLIST "
                                    "WHERE USER = '" +
                                    server().user + "'")
                                .output;
    std::istringstream in(ids);
    for (std::string id; in >> id;) ASSERT_TRUE(server().admin_sql("KILL " + id).ok());
    ASSERT_TRUE(test::eventually(
        [&] { return test::server_connection_count(server(), server().user) == 0; }));
  }
};

TEST_F(RelayRecoveryEndToEnd, GivesUpDroppedConnectionsUnderEverySetting) {
  struct Setting {
    const char* parameters;
    // Datagrams that fail before every dropped connection has been given up: without the
    // health check each dropped connection is lent once more (its reset, if any, was
    // answered before the drop) and fails its datagram, then is given up on return.
    long failed_datagrams;
  };
  const Setting settings[] = {
      {"check_health=true&reset_connection=true", 0},
      {"check_health=true&reset_connection=false", 0},
      {"check_health=false&reset_connection=true", pool_size},
      {"check_health=false&reset_connection=false", pool_size},
  };
  enum class Drop { Restart, Kill };
  for (const Setting& setting : settings) {
    for (const Drop drop : {Drop::Restart, Drop::Kill}) {
      SCOPED_TRACE(std::string(setting.parameters) +
                   (drop == Drop::Restart ? ", server restarted" : ", connections killed"));
      ScratchTable table(server(), "relay_recovery", "(id SERIAL, v INT)");
      RunningRelay relay = RunningRelay::start(server().socket_connection_string(
          std::string(setting.parameters) + "&pool_min=" + std::to_string(pool_size)));
      // Every connection has served a datagram, so with the reset on each owes its reply.
      for (int i = 0; i < pool_size; ++i) relay.send(insert_row);
      relay.settle();

      if (drop == Drop::Restart) {
        const test::CommandResult restarted = server().restart();
        ASSERT_TRUE(restarted.ok()) << restarted.output;
      } else {
        kill_relay_connections();
      }

      constexpr int after_drop = 30;
      for (int i = 0; i < after_drop; ++i) relay.send(insert_row);
      relay.settle();
      const ProcessResult result = relay.stop();

      EXPECT_EQ(line_count(result.stderr_text), setting.failed_datagrams) << result.stderr_text;
      EXPECT_EQ(table.query("SELECT COUNT(*) FROM relay_recovery"),
                std::to_string(pool_size + after_drop - setting.failed_datagrams));
    }
  }
}

}  // namespace
}  // namespace quillpost
