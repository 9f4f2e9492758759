#include "client/pool/ring_queue.hpp"

#include <gtest/gtest.h>

namespace quillpost::client {
namespace {

TEST(RingQueue, KeepsFirstInFirstOutAcrossGrowthAndWrapAround) {
  RingQueue<int> queue;
  int next_in = 0;
  int next_out = 0;
  // Rotate one entry at a time, then grow while the ring has wrapped.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) queue.push_back(next_in++);
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(queue.empty());
      EXPECT_EQ(queue.pop_front(), next_out++);
    }
  }
  while (!queue.empty()) EXPECT_EQ(queue.pop_front(), next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(RingQueue, PushFrontPutsTheTakenEntryBackFirstAlsoWhenFullOrWrapped) {
  RingQueue<int> queue;
  for (int i = 0; i < 4; ++i) queue.push_back(i);  // a full ring of four
  queue.push_front(-1);                            // grows
  EXPECT_EQ(queue.pop_front(), -1);
  EXPECT_EQ(queue.pop_front(), 0);
  queue.push_back(4);
  queue.push_back(5);  // wrapped
  queue.push_front(0);
  for (int expected = 0; expected <= 5; ++expected) EXPECT_EQ(queue.pop_front(), expected);
  EXPECT_TRUE(queue.empty());
  queue.push_front(7);  // into an empty ring
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.pop_front(), 7);
}

}  // namespace
}  // namespace quillpost::client
