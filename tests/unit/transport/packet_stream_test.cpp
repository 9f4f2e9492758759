/*
 * Drives a PacketStream against a peer socket held by the test and checks the bytes it writes, the
 * packets it returns, its sequence numbers and its error texts. The helpers play the server: they
 * frame packets, write them to the peer's end and collect what the stream sent. Most tests run in
 * one thread, which works because the socket holds what one end wrote until the other reads it, so
 * replies are written before receive() is called. The test with more data than the socket holds
 * needs a second thread, and the one for a reset connection needs real TCP.
 */
#include "client/transport/packet_stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>

#include "client/transport/compressed_framing.hpp"
#include "client/transport/plain_framing.hpp"
#include "deframe_helpers.hpp"

namespace quillpost::client {
namespace {

using test::bytes_of;

struct Connected {
  PacketStream stream;
  Socket peer;  // the server's end
};

Connected connected_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {PacketStream::adopt(Socket(fds[0]), StreamKind::UnixSocket), Socket(fds[1])};
}

// A failed ASSERT leaves only this helper, not the test that called it. The send blocks if the
// socket is full, so large writes need someone reading.
void peer_write(const Socket& peer, ByteView bytes) {
  ASSERT_EQ(::send(peer.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Everything the stream has written so far, without waiting for more.
Bytes peer_read(const Socket& peer) {
  Bytes out;
  std::uint8_t buffer[65536];
  while (true) {
    // Bytes sent over a socket pair can be read as soon as the send returns, so an empty socket
    // means that nothing more was written.
    ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

Bytes plain_packet(std::uint8_t sequence, ByteView payload) {
  Bytes out;
  // The payload's own size is the limit, so no packet is refused as too large. The counter is the
  // local copy of the argument, and the caller's value stays as it is.
  EXPECT_TRUE(append_plain_packet(payload, {}, payload.size(), sequence, out));
  return out;
}

// A compressed-protocol packet whose body is not compressed: the second length, zero, says so.
// Framing "ok" plainly gives 6 bytes, so the header here is 06 00 00, the sequence number, 00 00
// 00.
Bytes stored_packet(std::uint8_t sequence, ByteView plain_bytes) {
  Bytes out;
  append_le(out, plain_bytes.size(), 3);
  out.push_back(sequence);
  append_le(out, 0, 3);
  append_bytes(out, plain_bytes);
  return out;
}

// Packets and errors become one kind of text, so a table can list either as the expected result.
// The bytes are copied out of the view before the stream is used again.
std::string received_text(Result<ByteView> packet) {
  return packet ? std::string(as_text(*packet)) : packet.error().text();
}

TEST(PacketStream, SendsEachMessageFramedInOneWrite) {
  auto [stream, peer] = connected_pair();
  // The two parts are framed as one payload: 1 + 8 = 9, the first header byte below.
  ASSERT_TRUE(stream.send(Bytes{0x03}, as_bytes("SELECT 1")));
  EXPECT_EQ(peer_read(peer),
            (Bytes{0x09, 0x00, 0x00, 0x00, 0x03, 'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'}));
  EXPECT_EQ(stream.sequence(), 1);
  EXPECT_EQ(stream.max_packet_size(), 4194304u);
}

TEST(PacketStream, RefusesAPacketAboveTheMaximumBeforeWritingAnything) {
  auto [stream, peer] = connected_pair();
  stream.set_max_packet_size(8192);
  const std::string text(8192, 'x');
  // The limit covers the whole payload, command byte included: 1 + 8192 is one too many, while 1 +
  // 8191 = 8192 passes and gives the length bytes 00 20 00.
  auto sent = stream.send(Bytes{0x03}, as_bytes(text));
  EXPECT_EQ(sent ? "" : sent.error().text(),
            "CodecError { Packet is larger than max_allowed_packet }");
  EXPECT_EQ(peer_read(peer), Bytes{});
  // A refused packet uses up no sequence number, so the next one still goes out as number 0.
  EXPECT_EQ(stream.sequence(), 0);

  ASSERT_TRUE(stream.send(Bytes{0x03}, as_bytes(text).first(8191)));
  Bytes written = peer_read(peer);
  ASSERT_EQ(written.size(), 4u + 8192u);
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), (Bytes{0x00, 0x20, 0x00, 0x00}));
}

TEST(PacketStream, ReceivesPacketsOfAnySizeFromOneWrite) {
  auto [stream, peer] = connected_pair();
  const std::string big(20000, 'b');
  Bytes wire = plain_packet(1, as_bytes("first"));
  append_bytes(wire, plain_packet(2, as_bytes(big)));
  append_bytes(wire, plain_packet(3, {}));
  append_bytes(wire, plain_packet(4, as_bytes("last")));
  // The command takes number 0, so the replies are numbered from 1 and the counter stands at 5
  // after the fourth.
  ASSERT_TRUE(stream.send(Bytes{0x0E}));
  peer_write(peer, wire);

  EXPECT_EQ(received_text(stream.receive()), "first");
  EXPECT_EQ(received_text(stream.receive()), big);
  // An empty payload is a packet like the others and must not be taken for the end of the stream.
  EXPECT_EQ(received_text(stream.receive()), "");
  EXPECT_EQ(received_text(stream.receive()), "last");
  EXPECT_EQ(stream.sequence(), 5);
  stream.reset_sequence();
  EXPECT_EQ(stream.sequence(), 0);
}

// Commands queued behind each other go out as the socket takes them, and a receive that
// waits for a reply writes the rest meanwhile: here the peer answers only once it has read
// every command, far more than the socket holds, so a receive that only read would wait
// forever.
TEST(PacketStream, AReceiveWritesTheQueuedCommandsItsReplyWaitsFor) {
  auto [stream, peer] = connected_pair();
  // Small buffers at both ends make sure the commands cannot all fit, whatever the system's
  // defaults are.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(stream.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string text(1000, 'q');
  constexpr int commands = 300;
  for (int i = 0; i < commands; ++i) {
    stream.reset_sequence();
    ASSERT_TRUE(stream.queue(Bytes{0x03}, as_bytes(text)));
  }
  // 300 * (4 + 1 + 1000) = 301,500 bytes.
  const std::uint64_t total = commands * (4 + 1 + text.size());
  EXPECT_EQ(stream.queued_total(), total);
  ASSERT_TRUE(stream.flush_available());
  // Shows that the flush came back with bytes left over instead of waiting for room, which the
  // rest of the test relies on.
  EXPECT_GT(stream.unsent(), 0u);
  EXPECT_EQ(stream.written_total() + stream.unsent(), total);

  // Written by the server thread without a lock, so the test may read it only after join().
  std::uint64_t read_by_peer = 0;
  std::thread server([&] {
    std::uint8_t buffer[8192];
    while (read_by_peer < total) {
      const ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      read_by_peer += static_cast<std::uint64_t>(n);
    }
    peer_write(peer, plain_packet(1, as_bytes("done")));
  });
  EXPECT_EQ(received_text(stream.receive()), "done");
  server.join();
  EXPECT_EQ(read_by_peer, total);
  EXPECT_EQ(stream.unsent(), 0u);
  EXPECT_EQ(stream.written_total(), total);
}

TEST(PacketStream, TellsAClosedStreamFromACutPacket) {
  struct Case {
    const char* name;
    bool compressed;
    Bytes before_close;
    std::vector<std::string> received;  // packets, then the error
  };
  const std::string disconnected = "IoError { server disconnected }";
  const std::string cut = "CodecError { IO error: `bytes remaining on stream' }";
  // The end counts as a disconnect only between packets; with part of a packet taken in, it is a
  // cut. That holds for both layers: in the ordinary chunk case the compressed packet is complete,
  // but the plain packet inside announces 5 bytes and brings 1.
  const Case cases[] = {
      {"before any byte", false, {}, {disconnected}},
      {"after two header bytes", false, {0x05, 0x00}, {cut}},
      {"inside a payload", false, {0x05, 0x00, 0x00, 0x00, 'a'}, {cut}},
      {"after a whole packet", false, plain_packet(0, as_bytes("ok")), {"ok", disconnected}},
      {"compressed, before any byte", true, {}, {disconnected}},
      {"compressed, inside a header", true, {0x05, 0x00, 0x00, 0x00}, {cut}},
      {"compressed, inside an ordinary chunk",
       true,
       stored_packet(0, Bytes{0x05, 0x00, 0x00, 0x00, 'a'}),
       {cut}},
      {"compressed, after a whole packet",
       true,
       stored_packet(0, plain_packet(0, as_bytes("ok"))),
       {"ok", disconnected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stream, peer] = connected_pair();
    if (c.compressed) stream.enable_compression();
    if (!c.before_close.empty()) peer_write(peer, c.before_close);
    // Closing does not discard what the peer already wrote: the stream reads those bytes first and
    // then finds the end.
    peer.reset();
    for (const auto& expected : c.received) EXPECT_EQ(received_text(stream.receive()), expected);
  }
}

// The read that looks whether a reply is there keeps what it finds for the receive, and
// one that finds the stream's end leaves that end for the receive to report.
TEST(PacketStream, ReadAttemptKeepsWhatItFindsForTheReceive) {
  struct Case {
    const char* name;
    bool compressed;
    Bytes wire;            // what the peer sends once the stream found nothing yet
    bool close_after;      // the peer then closes its end
    std::string received;  // the receive's packet or error
  };
  const Case cases[] = {
      {"a packet", false, plain_packet(0, as_bytes("ok")), false, "ok"},
      {"a compressed packet", true, stored_packet(0, plain_packet(0, as_bytes("ok"))), false, "ok"},
      {"the end", false, {}, true, "IoError { server disconnected }"},
      {"a packet, then the end", false, plain_packet(0, as_bytes("ok")), true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stream, peer] = connected_pair();
    if (c.compressed) stream.enable_compression();
    EXPECT_FALSE(stream.readable_now());
    EXPECT_FALSE(stream.has_buffered_input());
    if (!c.wire.empty()) peer_write(peer, c.wire);
    if (c.close_after) peer.reset();
    // The end of the stream counts as readable too, since a receive would return at once. It
    // leaves no buffered bytes, which is how the next check tells it from data.
    EXPECT_TRUE(stream.readable_now());
    // The bytes are taken in: the socket has nothing left to announce.
    EXPECT_EQ(stream.has_buffered_input(), !c.wire.empty());
    EXPECT_EQ(received_text(stream.receive()), c.received);
  }
}

TEST(PacketStream, ReportsAResetConnection) {
  // A reset exists in TCP but not between the ends of a socket pair, so this test builds a
  // loopback connection.
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd(), 1), 0);
  // Binding to port 0 lets the system choose a free port. It is written back into the same
  // address, which the client then connects to.
  ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The connection completes in the listener's queue, so connect returns before accept4 is called
  // and one thread is enough.
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Socket server(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  // Closing with a zero linger time sends RST instead of FIN.
  const linger abort_on_close{1, 0};
  ASSERT_EQ(
      ::setsockopt(server.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  server.reset();

  auto stream = PacketStream::adopt(std::move(client), StreamKind::Tcp);
  // Unlike an orderly close, a reset is reported as an I/O error with the system's text. 104 is
  // ECONNRESET on Linux.
  EXPECT_EQ(received_text(stream.receive()),
            "CodecError { IO error: `Connection reset by peer (os error 104)' }");
}

TEST(PacketStream, ReportsAWriteToAClosedPeer) {
  auto [stream, peer] = connected_pair();
  peer.reset();
  // Writing to a closed peer raises SIGPIPE unless the write suppresses it, and that would end the
  // whole test program instead of giving an error.
  auto sent = stream.send(Bytes{0x0E});
  EXPECT_EQ(sent ? "" : sent.error().text(),
            "CodecError { IO error: `Broken pipe (os error 32)' }");
}

TEST(PacketStream, FailsEveryCallOnceClosed) {
  auto [stream, peer] = connected_pair();
  EXPECT_TRUE(stream.is_open());
  stream.close();
  EXPECT_FALSE(stream.is_open());
  // The descriptor is given up on close, and later calls report EBADF, number 9, instead of
  // touching a number the system may have reused.
  EXPECT_EQ(stream.native_handle(), -1);
  const std::string closed = "CodecError { IO error: `Bad file descriptor (os error 9)' }";
  EXPECT_EQ(received_text(stream.receive()), closed);
  auto sent = stream.send(Bytes{0x0E});
  EXPECT_EQ(sent ? "" : sent.error().text(), closed);
}

TEST(PacketStream, SpeaksTheCompressedFramingOnceSwitched) {
  auto [stream, peer] = connected_pair();
  EXPECT_FALSE(stream.compressed());
  stream.enable_compression();
  EXPECT_TRUE(stream.compressed());

  // The 5-byte plain packet, 01 00 00 00 0E, travels behind a 7-byte header: length 5, sequence 0,
  // and a zero second length because it is not compressed.
  ASSERT_TRUE(stream.send(Bytes{0x0E}));
  EXPECT_EQ(peer_read(peer),
            (Bytes{0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0E}));
  EXPECT_EQ(stream.sequence(), 1);

  const Bytes ok = {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  // The reply carries number 1 in both layers, following the command's 0.
  peer_write(peer, stored_packet(1, plain_packet(1, ok)));
  auto packet = stream.receive();
  ASSERT_TRUE(packet);
  EXPECT_EQ(Bytes(packet->begin(), packet->end()), ok);
}

TEST(PacketStream, BringsTheCountersIntoStepOnlyWhenNothingWaits) {
  auto [stream, peer] = connected_pair();
  stream.sync_sequence();  // plain framing: nothing to do
  EXPECT_EQ(stream.sequence(), 0);

  stream.enable_compression();
  ASSERT_TRUE(stream.send(Bytes{0x03}, as_bytes("x")));  // both counters now 1
  // The server numbers its ordinary packets on its own; the compressed one is next.
  Bytes plain_bytes = plain_packet(1, as_bytes("a"));
  append_bytes(plain_bytes, plain_packet(2, as_bytes("b")));
  peer_write(peer, stored_packet(1, plain_bytes));

  EXPECT_EQ(received_text(stream.receive()), "a");
  stream.sync_sequence();
  EXPECT_EQ(stream.sequence(), 2);  // "b" still waits, so the plain counter stays
  EXPECT_EQ(received_text(stream.receive()), "b");
  EXPECT_EQ(stream.sequence(), 3);
  stream.sync_sequence();
  EXPECT_EQ(stream.sequence(), 2);  // the next compressed number
}

}  // namespace
}  // namespace quillpost::client
