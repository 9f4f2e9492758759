/*
 * Checks that connections leave the idle queue in the order they entered it, while pushes and pops
 * are mixed.
 */
#include "client/pool/idle_queue.hpp"

#include <gtest/gtest.h>

namespace quillpost::client {
namespace {

// The id is carried in the 16-bit status flags, so ids must stay below 65536 to remain distinct.
std::unique_ptr<ServerConnection> connection_with_id(std::uint32_t id) {
  auto connection = std::make_unique<ServerConnection>(
      ConnectionOptions{}, PacketStream::adopt(Socket(), StreamKind::Tcp));
  connection->set_status_flags(static_cast<std::uint16_t>(id));
  return connection;
}

TEST(IdleQueue, KeepsFirstInFirstOutAcrossGrowthAndWrapAround) {
  IdleQueue queue;
  std::uint32_t next_in = 0;
  std::uint32_t next_out = 0;
  // Rotate one connection at a time, then grow while the ring has wrapped.
  for (int round = 0; round < 3; ++round) {
    // Five go in and three come out per round, leaving 2, 4 and then 6 queued.
    for (int i = 0; i < 5; ++i) queue.push_back(connection_with_id(next_in++));
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(queue.empty());
      EXPECT_EQ(queue.pop_front()->status_flags(), next_out++);
    }
  }
  while (!queue.empty()) EXPECT_EQ(queue.pop_front()->status_flags(), next_out++);
  // Equal counters show that none was lost.
  EXPECT_EQ(next_out, next_in);
}

}  // namespace
}  // namespace quillpost::client
