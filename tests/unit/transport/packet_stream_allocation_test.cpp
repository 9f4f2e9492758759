// Once its buffers have grown to the packets it carries, a stream receives without
// allocating.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "client/transport/compressed_framing.hpp"
#include "client/transport/packet_stream.hpp"
#include "client/transport/plain_framing.hpp"
#include "support/allocations/allocation_count.hpp"

namespace quillpost::client {
namespace {

// The same sizes are sent twice: receiving the first round grows the buffers, and only the second
// is counted.
TEST(PacketStreamAllocation, ReceivesWithoutAllocatingOnceWarm) {
  // Short packets many to a read, and packets that span several reads.
  const std::size_t sizes[] = {30, 30, 30, 1000, 20000, 30, 20000};
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Socket peer(fds[1]);
    auto stream = PacketStream::adopt(Socket(fds[0]), StreamKind::UnixSocket);
    if (compressed) stream.enable_compression();

    // Everything is framed and sent before counting starts, so the encoder's own allocations stay
    // out of the result. Nothing reads meanwhile, so both rounds, 82,296 bytes when plain, have to
    // fit in the socket.
    Bytes wire;
    CompressedEncoder encoder;
    CompressedSequences sequences;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t size : sizes) {
        Bytes payload(size, static_cast<std::uint8_t>('a' + size % 26));
        auto framed = compressed ? encoder.append_message(payload, {}, 4194304, sequences, wire)
                                 : append_plain_packet(payload, {}, 4194304, sequences.plain, wire);
        ASSERT_TRUE(framed);
      }
    }
    ASSERT_EQ(::send(peer.fd(), wire.data(), wire.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(wire.size()));

    // Results gather in a bool because a test macro inside the counted part could allocate by
    // itself.
    bool all_received = true;
    for (std::size_t size : sizes) all_received = all_received && stream.receive()->size() == size;
    const std::size_t before = test::allocation_count();
    for (std::size_t size : sizes) all_received = all_received && stream.receive()->size() == size;
    const std::size_t during = test::allocation_count() - before;
    EXPECT_TRUE(all_received);
    EXPECT_EQ(during, 0u);
  }
}

TEST(PacketStreamAllocation, QueuesAndWritesWithoutAllocatingOnceWarm) {
  // Rounds of commands queued behind each other and written, as a pipeline writes them, with
  // a round that the socket takes only in part.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Socket peer(fds[1]);
  auto stream = PacketStream::adopt(Socket(fds[0]), StreamKind::UnixSocket);
  const std::uint8_t head[] = {0x03};
  const Bytes command(8000, 'c');
  auto drain_peer = [&] {
    // On the stack, as the drain also runs while allocations are counted.
    std::uint8_t buffer[65536];
    while (::recv(peer.fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  };
  auto round = [&] {
    bool ok = true;
    // Each command takes 4 + 1 + 8000 bytes, so a round is 64 * 8005 = 512,320 bytes, with a flush
    // after every 16 commands.
    for (int i = 0; i < 64; ++i) {
      stream.reset_sequence();
      ok = ok && stream.queue(head, command).has_value();
      if (i % 16 == 15) ok = ok && stream.flush_available().has_value();
    }
    // One thread plays both ends, so the peer must be emptied before each flush; with a full
    // socket the loop would make no progress.
    while (ok && stream.unsent() > 0) {
      drain_peer();
      ok = stream.flush_available().has_value();
    }
    drain_peer();
    return ok;
  };
  // Two rounds let the buffers reach their size, then two more are counted.
  ASSERT_TRUE(round());
  ASSERT_TRUE(round());
  const std::size_t before = test::allocation_count();
  const bool ok = round() && round();
  const std::size_t during = test::allocation_count() - before;
  EXPECT_TRUE(ok);
  EXPECT_EQ(during, 0u);
}

}  // namespace
}  // namespace quillpost::client
