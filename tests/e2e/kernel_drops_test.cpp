// Datagrams the system dropped because the relay's queue was full: counted in the status and
// warned of on standard error.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "e2e/held_socket.hpp"
#include "e2e/relay_harness.hpp"
#include "support/notify_receiver.hpp"

namespace quillpost {
namespace {

using namespace std::chrono_literals;
using test::NotifyReceiver;

class KernelDropsEndToEnd : public test::MariaDbTest {};

TEST_F(KernelDropsEndToEnd, CountsTheDropsOfAFullQueueAndWarnsOfThem) {
  constexpr int burst = 400;
  test::ScratchTable table(server(), "relay_drops", "(v TEXT)");
  // The smallest queue the system allows: a few datagrams.
  test::HeldSocket socket(1);
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  test::ProcessOptions options =
      test::relay_options(socket.port(), server().tcp_connection_string("pool_min=1"));
  options.environment.push_back(receiver.environment_entry());
  test::RunningRelay relay =
      test::RunningRelay::launch(test::socket_activated(options, socket), socket.port());
  ASSERT_TRUE(receiver.next(std::chrono::milliseconds(test::e2e_step_limit)).has_value());

  // Held up by a statement while the burst arrives.
  relay.send("INSERT INTO relay_drops SELECT IF(SLEEP(1) = 0, 'slept', 'cut')");
  ASSERT_TRUE(test::eventually([&] {
    return table.query(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
               "'INSERT INTO relay_drops SELECT%'") == "1";
  }));
  for (int i = 0; i < burst; ++i) relay.send("DO " + std::to_string(i));

  // Each datagram of the burst was either dropped by the kernel or relayed: once the relay
  // has gone idle, a status says so, with no datagram sent to carry it. (A marker sent to
  // settle the relay could itself find the smallest queue full.)
  const std::string head =
      "STATUS=Listening on UDP port " + std::to_string(socket.port()) + "; datagrams relayed: ";
  const std::string drops_label = ", dropped by the kernel (queue full): ";
  std::optional<std::string> status;
  long relayed = 0;
  long dropped = 0;
  ASSERT_TRUE(test::eventually([&] {
    status = receiver.next(100ms);
    if (!status || !status->starts_with(head)) return false;
    const std::size_t at = status->find(drops_label);
    if (at == std::string::npos) return false;
    relayed = std::stol(status->substr(head.size()));
    dropped = std::stol(status->substr(at + drops_label.size()));
    return relayed + dropped == burst + 1;
  })) << (status ? *status : std::string("no status"));
  EXPECT_EQ(table.query("SELECT v FROM relay_drops"), "slept");
  const test::ProcessResult result = relay.end_with(SIGTERM);

  std::cout << "[ figures  ] a burst of " << burst << " into the smallest queue: " << dropped
            << " dropped by the kernel\n";
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, burst);
  EXPECT_EQ(result.exit_status, 0);
  // One warning: the next may come a minute later at the earliest.
  EXPECT_EQ(result.stderr_text,
            "the kernel dropped " + std::to_string(dropped) + " datagrams on UDP port " +
                std::to_string(socket.port()) +
                " because the socket's receive queue was full; a larger queue (ReceiveBuffer= in "
                "the socket unit) holds longer bursts\n");
}

}  // namespace
}  // namespace quillpost
