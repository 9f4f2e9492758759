// A server, or a proxy in front of it, that does not answer two commands written together:
// the probe of the first connection finds out, the relay says so once and runs the datagram
// one at a time on a fresh connection. Scripted servers, since MariaDB answers every command.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "client/common/command_bytes.hpp"
#include "e2e/relay_harness.hpp"
#include "main/pipeline/pipelined_relay.hpp"
#include "support/pool_script.hpp"

namespace quillpost::test {
namespace {

constexpr std::string_view statement = "INSERT INTO t VALUES (1)";

TEST(PipelineProbe, ServerThatDoesNotAnswerTwoCommandsTurnsPipeliningOff) {
  const Bytes probe_query = command_packet(client::COM_QUERY, "DO 1");
  // The pool's connection, borrowed with its ping; then the probe: DO 1 and its reset, written
  // together.
  auto probed = [&] {
    PoolScript script(numbered(101));
    script.ping().expect(0, probe_query);
    return script;
  };
  struct Case {
    const char* name;
    Script first_connection;
  };
  const Case cases[] = {
      {"closes on the bytes behind the first command", probed().close()},
      // Both hold the connection until the probe's time is up and the relay says goodbye.
      {"answers only the first command",
       probed().expect(0, reset_command).send(1, ok_packet()).quit()},
      {"answers neither", probed().expect(0, reset_command).quit()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened for the datagram once the probe failed, so lent without a ping, and never probed:
    // the statement alone, then the pool's reset as it takes the connection back.
    PoolScript fresh(numbered(102));
    fresh.expect(0, command_packet(client::COM_QUERY, statement)).send(1, ok_packet()).reset();
    auto server = ScriptedServer::listen_tcp({c.first_connection, fresh});
    ASSERT_TRUE(server) << server.error();
    RunningRelay relay = RunningRelay::start(pool_url(*server, "pool_min=1&pipeline_depth=16"));
    relay.send(statement);
    EXPECT_EQ(server->finish().failures, "");
    const ProcessResult result = relay.stop();

    EXPECT_EQ(result.stdout_text, std::string(statement) + "\n");
    EXPECT_EQ(result.stderr_text, std::string(pipelining_off_text) + "\n");
  }
}

}  // namespace
}  // namespace quillpost::test
