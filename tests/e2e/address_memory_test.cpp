// A name whose first address is a server that accepts and never greets: the relay's pool
// pays for it once, not once per connection.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "e2e/failing_listener.hpp"
#include "e2e/relay_harness.hpp"

namespace quillpost {
namespace {

using test::LoginFailure;
using test::RunningRelay;
using test::ScratchTable;

// Resolves the name below to ::1, then 127.0.0.1: the resolver puts the IPv6 loopback
// address first, and the private server listens on the IPv4 one only.
const std::string silent_first_hosts = QUILLPOST_SOURCE_DIR "/tests/e2e/silent_first.hosts";
const std::string silent_first_name = "quillpost-silent-first.test";

class AddressMemoryEndToEnd : public test::MariaDbTest {};

TEST_F(AddressMemoryEndToEnd, ASilentFirstAddressIsWaitedForOnceWhileThePoolOpens) {
  // The name is given to the relay through a hosts file of its own mount namespace.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of the relay's own";
  test::FailingListener silent("::1", server().port, LoginFailure::Silent);
  ScratchTable table(server(), "memory_silent", "(v TEXT)");
  test::MariaDbServer by_name = server();
  by_name.host = silent_first_name;
  const std::string url = by_name.tcp_connection_string("pool_min=10&tcp_connect_timeout_ms=1000");
  const std::uint16_t port = test::free_udp_port();

  const auto started = std::chrono::steady_clock::now();
  RunningRelay relay =
      RunningRelay::launch(test::relay_with_hosts_file(silent_first_hosts, port, url), port);
  ASSERT_TRUE(relay.wait_until_bound()) << relay.wait().stderr_text;
  const auto bound_after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // For the log, not a limit: about one connect limit, where it was one per connection.
  std::printf("bound after %lld ms\n", static_cast<long long>(bound_after.count()));

  // The first connection waited out its limit on the silent address; the other nine went
  // to the server at once.
  EXPECT_EQ(silent.accepted(), 1);
  relay.send("INSERT INTO memory_silent (v) VALUES ('stored')");
  relay.settle();
  const test::ProcessResult result = relay.stop();
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(table.query("SELECT v FROM memory_silent"), "stored");
}

}  // namespace
}  // namespace quillpost
