/*
 * Runs a scripted server against bare blocking client sockets and checks both ends: the bytes the
 * client gets, and the packets and failures the server reports. Each test builds a script, hands
 * it to a listener, connects, exchanges bytes, closes the client and only then calls finish() for
 * the outcome. That order matters because both scripts end in a step that waits for the client to
 * close. The packet builders that scripts send are checked on their own against literal bytes,
 * since a test that compares a builder's output with the same builder would not notice a wrong
 * layout.
 */
#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/server_packets.hpp"

namespace quillpost::test {
namespace {

// A bare blocking client socket, so the check does not depend on the code under test.
int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copied bytes carry no terminator. The zeroed struct supplies it, so the path has to be
  // shorter than sun_path.
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One recv on a stream may return fewer bytes than asked for, hence the loop. It stops early when
// the peer closes or an error comes and returns what arrived, so a caller sees a short read only
// by the size.
Bytes read_exactly(int fd, std::size_t count) {
  Bytes out(count);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::recv(fd, out.data() + done, count - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

TEST(ScriptedServer, SendsTheGreetingAndRecordsTheReply) {
  struct Case {
    const char* name;
    std::function<std::expected<ScriptedServer, std::string>(Script)> listen;
    std::function<int(const ScriptedServer&)> connect;
  };
  // The process id keeps test processes that run at the same time from binding the same path.
  const std::string socket_path = "/tmp/qp-scripted-" + std::to_string(::getpid()) + ".sock";
  const Case cases[] = {
      {"tcp", [](Script s) { return ScriptedServer::listen_tcp(std::move(s)); },
       [](const ScriptedServer& server) { return connect_tcp(server.port()); }},
      {"unix", [&](Script s) { return ScriptedServer::listen_unix(socket_path, std::move(s)); },
       [](const ScriptedServer& server) { return connect_unix(server.socket_path()); }},
  };
  const Bytes hello = bytes_of("hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, as the listener takes the script by value and the lambdas move it
    // on.
    auto server =
        c.listen(Script().send_packet(0, greeting()).expect_packet(1, hello).wait_closed());
    ASSERT_TRUE(server.has_value()) << server.error();

    int fd = c.connect(*server);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Bytes expected_greeting = greeting();
    Bytes header = read_exactly(fd, 4);
    // The length is three bytes, low byte first, then the sequence number. Only the first byte is
    // filled here, so the greeting has to stay under 256 bytes.
    EXPECT_EQ(header, (Bytes{static_cast<std::uint8_t>(expected_greeting.size()), 0, 0, 0}));
    EXPECT_EQ(read_exactly(fd, expected_greeting.size()), expected_greeting);
    const std::uint8_t reply[] = {5, 0, 0, 1, 'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(::send(fd, reply, sizeof reply, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof reply));
    ::close(fd);

    ScriptOutcome outcome = server->finish();
    EXPECT_EQ(outcome.failures, "");
    ASSERT_EQ(outcome.packets.size(), 1u);
    // One connection was made, so there is one list, holding the single packet with its header
    // split off.
    EXPECT_EQ(outcome.packets[0], (std::vector<ReceivedPacket>{{1, hello}}));
  }
}

// A client that waits for the server passes expect_silence, one that writes at once fails it;
// read_until_closed keeps whatever comes before the close.
TEST(ScriptedServer, TellsAClientThatWaitsFromOneThatWritesAhead) {
  using namespace std::chrono_literals;
  const Bytes hello = bytes_of("hello");
  const Bytes ahead = bytes_of("abc");
  struct Case {
    const char* name;
    bool writes_ahead;
    std::string failures;
    // What read_until_closed keeps is recorded under sequence 0 as raw bytes: "abc" has no packet
    // header. Bytes that break the silence show up in the failure text instead, as hex.
    std::vector<ReceivedPacket> packets;
  };
  const Case cases[] = {
      {"waits for the packet", false, "", {{0, ahead}}},
      {"writes before the packet",
       true,
       "connection 0, step 0 (expect_silence): expected the client to wait for a reply, it sent "
       "61 62 63",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Long enough for bytes written at once to arrive; a client that waits ends it early.
    const auto window = c.writes_ahead ? 10s : 50ms;
    auto server = ScriptedServer::listen_tcp(
        Script().expect_silence(window).send_packet(0, hello).read_until_closed());
    ASSERT_TRUE(server.has_value()) << server.error();
    int fd = connect_tcp(server->port());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The waiting client reads the whole packet, 4 header bytes and 5 of payload, before it
    // writes. Writing sooner could fall inside the silence window.
    if (!c.writes_ahead) {
      EXPECT_EQ(read_exactly(fd, 4 + hello.size()).size(), 4 + hello.size());
    }
    ASSERT_EQ(::send(fd, ahead.data(), ahead.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ahead.size()));
    // The closing client ends read_until_closed; the failing script closes on its own.
    if (c.writes_ahead) read_exactly(fd, 1);
    ::close(fd);

    ScriptOutcome outcome = server->finish();
    EXPECT_EQ(outcome.failures, c.failures);
    ASSERT_EQ(outcome.packets.size(), 1u);
    EXPECT_EQ(outcome.packets[0], c.packets);
  }
}

// The builders, against packets as a server writes them.
TEST(ServerPackets, MatchTheWireLayout) {
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  };
  // Worked values: 300 is above 250, so it takes the marker 0xFC and two bytes, 0x2C 0x01. Error
  // 1045 is 0x0415, sent as 0x15 0x04. A null column is the single byte 0xFB, whereas an empty
  // string is a length of 0. In the column packet 0x0C counts the 12 bytes after it.
  const Case cases[] = {
      {"greeting", greeting({.version = "5.5.5-10.11.6-MariaDB", .connection_id = 7, .charset = 8}),
       [] {
         Bytes b{10};
         for (char ch : std::string("5.5.5-10.11.6-MariaDB")) b.push_back(ch);
         Bytes rest{0,    7, 0,   0,   0,    'a',  'b', 'c', 'd', 'e', 'f', 'g', 'h', 0,   0xFF,
                    0xF7, 8, 2,   0,   0xFF, 0x01, 21,  0,   0,   0,   0,   0,   0,   0,   0,
                    0,    0, 'i', 'j', 'k',  'l',  'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 0};
         // The 21 counts both parts of the scramble and its closing zero: 8 + 12 + 1.
         b.insert(b.end(), rest.begin(), rest.end());
         for (char ch : std::string("mysql_native_password")) b.push_back(ch);
         b.push_back(0);
         return b;
       }()},
      {"ok",
       ok_packet({.affected_rows = 300, .last_insert_id = 2, .status_flags = 0x000A}),
       {0x00, 0xFC, 0x2C, 0x01, 0x02, 0x0A, 0x00, 0x00, 0x00}},
      {"err",
       err_packet(1045, "28000", "no"),
       {0xFF, 0x15, 0x04, '#', '2', '8', '0', '0', '0', 'n', 'o'}},
      {"eof", eof_packet(0x0008, 1), {0xFE, 0x01, 0x00, 0x08, 0x00}},
      {"row", text_row({"ab", std::nullopt, ""}), {0x02, 'a', 'b', 0xFB, 0x00}},
      {"column",
       column_definition({.name = "x", .character_set = 63, .column_length = 11, .type = 3}),
       {3, 'd', 'e', 'f', 0, 0, 0, 1, 'x', 0, 0x0C, 63, 0, 11, 0, 0, 0, 3, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.built), hex(c.expected));
  }
}

}  // namespace
}  // namespace quillpost::test
