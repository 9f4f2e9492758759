// The relay under a service manager's watchdog: it says it is alive while it makes progress
// or waits for datagrams, and falls silent while it waits on a server that does not answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/relay_harness.hpp"
#include "support/notify_receiver.hpp"

namespace quillpost {
namespace {

using namespace std::chrono_literals;
using test::NotifyReceiver;
using test::RunningRelay;

constexpr auto watchdog_interval = 2000ms;
constexpr std::string_view keep_alive = "WATCHDOG=1";

// The gaps between the next `count` keep-alive messages, the first measured from `since`.
std::vector<std::chrono::milliseconds> keep_alive_gaps(
    NotifyReceiver& receiver, int count, std::chrono::steady_clock::time_point since) {
  std::vector<std::chrono::milliseconds> gaps;
  auto last = since;
  while (static_cast<int>(gaps.size()) < count) {
    const auto message = receiver.next(std::chrono::milliseconds(test::e2e_step_limit));
    if (!message) break;
    if (*message != keep_alive) continue;
    const auto now = std::chrono::steady_clock::now();
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    last = now;
  }
  return gaps;
}

std::string shown(const std::vector<std::chrono::milliseconds>& gaps) {
  std::ostringstream text;
  for (std::size_t i = 0; i < gaps.size(); ++i) text << (i == 0 ? "" : " ") << gaps[i].count();
  text << " ms";
  return text.str();
}

class WatchdogEndToEnd : public test::MariaDbTest, public ::testing::WithParamInterface<int> {};

// One statement at a time, and with statements in flight on one connection, where the echo
// comes only once the reply is in and only the replies' arrival feeds the watchdog.
INSTANTIATE_TEST_SUITE_P(Depths, WatchdogEndToEnd, ::testing::Values(1, 16),
                         [](const auto& info) { return "depth_" + std::to_string(info.param); });

TEST_P(WatchdogEndToEnd, KeepsAliveWhileItWorksOrWaitsAndFallsSilentOnAFrozenServer) {
  const int depth = GetParam();
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  const std::uint16_t port = test::free_udp_port();
  test::ProcessOptions options = test::relay_options(
      port, server().tcp_connection_string("pool_min=2&pipeline_depth=" + std::to_string(depth)));
  options.environment.push_back(receiver.environment_entry());
  options.environment.push_back(
      "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(watchdog_interval).count()));
  RunningRelay relay = RunningRelay::launch(options, port);
  const auto ready = receiver.next(std::chrono::milliseconds(test::e2e_step_limit));
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(ready->starts_with("READY=1\nWATCHDOG=1\n")) << *ready;
  const auto ready_at = std::chrono::steady_clock::now();

  // The manager's limit is the whole interval; the relay aims at half of it. Scheduling on a
  // busy machine may add to a gap, so only the manager's own limit is held against it.
  const auto idle = keep_alive_gaps(receiver, 5, ready_at);
  ASSERT_EQ(idle.size(), 5u);
  EXPECT_LT(*std::max_element(idle.begin(), idle.end()), watchdog_interval) << shown(idle);

  std::atomic<bool> sending{true};
  std::thread load([&] {
    while (sending) {
      relay.send("DO 1");
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto busy = keep_alive_gaps(receiver, 5, std::chrono::steady_clock::now());
  sending = false;
  load.join();
  relay.settle();
  ASSERT_EQ(busy.size(), 5u);
  EXPECT_LT(*std::max_element(busy.begin(), busy.end()), watchdog_interval) << shown(busy);

  // The marker's echo comes before its statement runs; a keep-alive only once it is done.
  ASSERT_EQ(keep_alive_gaps(receiver, 1, std::chrono::steady_clock::now()).size(), 1u);
  std::optional<std::string> during_freeze;
  {
    test::FrozenServer frozen(server());
    if (depth == 1) {
      // Its echo shows the marker taken: from then on the relay waits on the server.
      relay.settle();
    } else {
      // The echo waits for the reply: the statement is written at once, and a moment later
      // the relay waits on the server.
      relay.send("DO 3");
      std::this_thread::sleep_for(300ms);
    }
    receiver.queued();
    during_freeze = receiver.next(3 * watchdog_interval);
  }
  const auto thawed_at = std::chrono::steady_clock::now();
  const auto after = keep_alive_gaps(receiver, 1, thawed_at);

  EXPECT_EQ(during_freeze, std::nullopt) << "a keep-alive while the server was frozen";
  EXPECT_EQ(after.size(), 1u) << "no keep-alive once the server went on";
  std::cout << "[ figures  ] keep-alive gaps with WATCHDOG_USEC=1s: idle " << shown(idle)
            << "; under load " << shown(busy) << "; none for "
            << std::chrono::milliseconds(3 * watchdog_interval).count()
            << " ms while the server was frozen; the first "
            << (after.empty() ? std::string("never") : shown(after)) << " after it went on\n";
  relay.send("DO 2");
  relay.settle();
  const test::ProcessResult result = relay.stop();
  EXPECT_EQ(result.stderr_text, "");
}

}  // namespace
}  // namespace quillpost
