// Once its buffers have grown to the packets it carries, a stream receives without
// allocating. Counted by replacing the global allocation functions of this test program.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "client/transport/compressed_framing.hpp"
#include "client/transport/packet_stream.hpp"
#include "client/transport/plain_framing.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace quillpost::client {
namespace {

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

    bool all_received = true;
    for (std::size_t size : sizes) all_received = all_received && stream.receive()->size() == size;
    const std::size_t before = allocations.load();
    for (std::size_t size : sizes) all_received = all_received && stream.receive()->size() == size;
    const std::size_t during = allocations.load() - before;
    EXPECT_TRUE(all_received);
    EXPECT_EQ(during, 0u);
  }
}

}  // namespace
}  // namespace quillpost::client
