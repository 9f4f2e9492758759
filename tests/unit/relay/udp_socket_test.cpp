#include "main/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "main/service/stop_signals.hpp"

namespace quillpost {
namespace {

void send_to(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

using Received = std::expected<std::optional<std::size_t>, int>;
const Received woken_without_datagram{std::optional<std::size_t>()};

UdpSocket bound() {
  auto socket = UdpSocket::bind_any(0);
  if (!socket) throw std::runtime_error("bind");
  return std::move(*socket);
}

TEST(UdpSocket, ReceiveOrWakeTakesADatagramOrEndsTheWait) {
  UdpSocket socket = bound();
  std::array<std::uint8_t, 16> buffer{};

  // Nothing queued, nothing to wake it: the limit ends the wait.
  EXPECT_EQ(socket.receive_or_wake(buffer, -1, 0), woken_without_datagram);

  send_to(socket.local_port(), "DO 1");
  // Queued: taken at once, whatever the limit.
  EXPECT_EQ(socket.receive_or_wake(buffer, -1, -1), Received(std::optional<std::size_t>(4)));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), 4), "DO 1");

  // A stop signal caught before the wait began ends it all the same.
  auto stop = StopSignals::catch_signals();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->requested(), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(stop->requested(), SIGTERM);
  EXPECT_EQ(socket.receive_or_wake(buffer, stop->wake_fd(), -1), woken_without_datagram);
  // A second signal changes nothing: the first one is what stopped the relay.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(stop->requested(), SIGTERM);
}

TEST(UdpSocket, ReceiveQueuedTakesOnlyWhatIsThere) {
  UdpSocket socket = bound();
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(socket.receive_queued(buffer), woken_without_datagram);
  send_to(socket.local_port(), "DO 1");
  send_to(socket.local_port(), "");
  EXPECT_EQ(socket.receive_queued(buffer), Received(std::optional<std::size_t>(4)));
  // An empty datagram is one all the same.
  EXPECT_EQ(socket.receive_queued(buffer), Received(std::optional<std::size_t>(0)));
  EXPECT_EQ(socket.receive_queued(buffer), woken_without_datagram);
}

TEST(UdpSocket, APeekedDatagramStaysQueuedUntilItsHeadIsDropped) {
  UdpSocket socket = bound();
  std::array<std::uint8_t, 16> buffer{};
  const auto text = [&](std::size_t length) {
    return std::string_view(reinterpret_cast<const char*>(buffer.data()), length);
  };
  send_to(socket.local_port(), "DO 1");
  send_to(socket.local_port(), "");
  send_to(socket.local_port(), "DO 3");
  // Copied twice, taken off once; the empty one in the middle counts as a datagram too.
  EXPECT_EQ(socket.receive_queued(buffer, Receipt::Peek), Received(std::optional<std::size_t>(4)));
  EXPECT_EQ(socket.receive_or_wake(buffer, -1, -1, Receipt::Peek),
            Received(std::optional<std::size_t>(4)));
  EXPECT_EQ(text(4), "DO 1");
  EXPECT_TRUE(socket.drop_head().has_value());
  EXPECT_EQ(socket.receive_queued(buffer, Receipt::Peek), Received(std::optional<std::size_t>(0)));
  EXPECT_TRUE(socket.drop_head().has_value());
  EXPECT_EQ(socket.receive_queued(buffer, Receipt::Peek), Received(std::optional<std::size_t>(4)));
  EXPECT_EQ(text(4), "DO 3");
  EXPECT_TRUE(socket.drop_head().has_value());
  EXPECT_EQ(socket.receive_queued(buffer, Receipt::Peek), woken_without_datagram);
  // Nothing left to drop: it says so instead of waiting.
  const auto nothing = socket.drop_head();
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), EAGAIN);
}

// One wait tells whether the server answered, whether a datagram came meanwhile, and
// whether the next connection's reply came.
TEST(UdpSocket, WaitForReplyReportsWhatIsReady) {
  struct Case {
    const char* name;
    bool reply;
    bool datagram;
    bool watch_datagrams;
    bool ahead;
    bool watch_ahead;
  };
  const Case cases[] = {
      {"reply", true, false, true, false, true},
      {"datagram", false, true, true, false, true},
      {"both", true, true, true, false, false},
      {"reply, datagrams not watched", true, true, false, false, false},
      {"the next connection's reply", false, false, true, true, true},
      {"reply and the next connection's", true, false, true, true, true},
      {"reply, the next connection not watched", true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpSocket socket = bound();
    int server[2];
    int next[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, next), 0);
    if (c.reply) {
      ASSERT_EQ(::send(server[1], "r", 1, MSG_NOSIGNAL), 1);
    }
    if (c.ahead) {
      ASSERT_EQ(::send(next[1], "p", 1, MSG_NOSIGNAL), 1);
    }
    if (c.datagram) {
      send_to(socket.local_port(), "DO 1");
      // Queued before the wait, so that the case does not depend on timing.
      pollfd queued{socket.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&queued, 1, 10000), 1);
    }
    const ReadyForRelay ready =
        socket.wait_for_reply(server[0], c.watch_datagrams, c.watch_ahead ? next[0] : -1);
    EXPECT_EQ(ready.reply, c.reply);
    EXPECT_EQ(ready.datagram, c.datagram && c.watch_datagrams);
    EXPECT_EQ(ready.ahead, c.ahead && c.watch_ahead);
    EXPECT_TRUE(ready.looked);
    for (int fd : {server[0], server[1], next[0], next[1]}) ::close(fd);
  }
}

TEST(UdpSocket, CountsTheDatagramsTheSystemDropped) {
  UdpSocket socket = bound();
  const int smallest = 1;
  ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest),
            0);
  const std::optional<std::uint32_t> before = kernel_drop_count(socket.native_handle());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, 0u);
  for (int i = 0; i < 200; ++i) send_to(socket.local_port(), std::string(100, 'x'));
  const std::optional<std::uint32_t> after = kernel_drop_count(socket.native_handle());
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, 0u);
  EXPECT_LT(*after, 200u);
}

}  // namespace
}  // namespace quillpost
