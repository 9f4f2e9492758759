// The compressed protocol as a scripted peer sees it: switched on after a login that
// negotiated it, with every later packet compressed, and left off when the server does not
// offer it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "client/common/command_bytes.hpp"
#include "client/query/query_reply.hpp"
#include "scripted_connection.hpp"

namespace quillpost::test {
namespace {

using client::COM_QUERY;
using client::QueryReply;

// The CLIENT_COMPRESS capability bit: cleared in a greeting to withdraw the offer, and tested in
// what the connection negotiated.
constexpr std::uint32_t client_compress = 0x20;

// One ordinary packet as it travels inside compressed ones.
Bytes plain(std::uint8_t seq, ByteView payload) {
  // Three length bytes, lowest first, then the sequence number. The payload 0x01 with number 0
  // becomes 01 00 00 00 01.
  Bytes out;
  client::append_le(out, payload.size(), 3);
  out.push_back(seq);
  return concat({out, payload});
}

// Seven bytes: the length of the body as sent, the compressed packet's own sequence number and the
// length after inflating. A last field of 0 says that the body is not deflated.
Bytes compressed_header(std::size_t compressed_length, std::uint8_t seq,
                        std::size_t uncompressed_length) {
  Bytes out;
  client::append_le(out, compressed_length, 3);
  out.push_back(seq);
  client::append_le(out, uncompressed_length, 3);
  return out;
}

// A compressed packet carrying its bytes as they are.
Bytes stored(std::uint8_t seq, ByteView bytes) {
  return concat({compressed_header(bytes.size(), seq, 0), bytes});
}

// A compressed packet carrying its bytes as one zlib stream at level 6.
Bytes deflated(std::uint8_t seq, ByteView bytes) {
  // compressBound gives the room for the worst case, and compress2 replaces length with the size
  // it used. The body must be cut to that before the header is built, as the header takes its
  // size. Level and stream must match the client's output, because expect_raw compares bytes.
  uLongf length = compressBound(bytes.size());
  Bytes body(length);
  EXPECT_EQ(compress2(body.data(), &length, bytes.data(), bytes.size(), 6), Z_OK);
  body.resize(length);
  return concat({compressed_header(body.size(), seq, bytes.size()), body});
}

LoginAttempt log_in_compressed(const ScriptedServer& server) {
  ConnectionOptions options = tcp_options(server);
  options.compress = true;
  return log_in(options);
}

TEST(Compression, SendsEveryPacketAfterTheLoginCompressed) {
  const std::string long_text = "SELECT 'a text long enough to be worth deflating', 12345";
  const Bytes long_query = plain(0, command_packet(COM_QUERY, long_text));
  const Bytes short_query = plain(0, command_packet(COM_QUERY, "DO 1"));
  // The script below relies on these sizes, which include the 4-byte header: the long query has 61
  // bytes and is expected deflated, the short one has 9 and is expected stored.
  ASSERT_GE(long_query.size(), 50u);
  ASSERT_LT(short_query.size(), 50u);

  Script script = logged_in();
  // Two numberings run side by side, one for compressed packets and one for the ordinary packets
  // inside. Both start at 0 with each command, and the reply carries 1 in both.
  script.expect_raw(deflated(0, long_query))
      .send_raw(stored(1, plain(1, ok_packet())))
      .expect_raw(stored(0, short_query))
      .send_raw(deflated(1, plain(1, ok_packet({.status_flags = 0x0003}))))
      // COM_QUIT: 5 framed bytes, stored.
      .expect_raw(stored(0, plain(0, Bytes{0x01})))
      .wait_closed();
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    LoginAttempt attempt = log_in_compressed(*server);
    ASSERT_EQ(attempt.text(), "");
    ServerConnection& connection = *attempt.connection;
    EXPECT_TRUE(connection.stream().compressed());
    EXPECT_EQ(error_text(connection.query(long_text)), "");
    EXPECT_EQ(error_text(connection.query("DO 1")), "");
    // This value came in the deflated reply, so it shows that the reply was inflated and parsed,
    // not merely received.
    EXPECT_EQ(connection.status_flags(), 0x0003);
    connection.quit();
  }
  EXPECT_EQ(server->finish().failures, "");
}

// A reply cut into compressed packets without regard for the ordinary packets inside:
// rows span compressed packets, some stored, some deflated.
TEST(Compression, ReadsARepliesPacketsAcrossCompressedOnes) {
  constexpr int row_count = 500;
  Bytes reply_bytes;
  // The reply has 505 packets: the column count, two definitions, two EOFs and 500 rows. The 8-bit
  // number therefore wraps from 255 to 0 on the way, which the client has to accept.
  std::uint8_t seq = 1;
  auto add = [&](ByteView payload) { reply_bytes = concat({reply_bytes, plain(seq++, payload)}); };
  add(column_count_packet(2));
  add(column_definition({.name = "n"}));
  add(column_definition({.name = "text"}));
  add(eof_packet());
  // Text lengths run from 0 to 39 and start over, so the cuts at fixed distances fall at varying
  // places within rows and their headers.
  for (int i = 0; i < row_count; ++i)
    add(text_row({std::to_string(i), std::string(static_cast<std::size_t>(i % 40), 'r')}));
  add(eof_packet());

  Script script = logged_in();
  script.expect_raw(stored(0, plain(0, command_packet(COM_QUERY, "SELECT n, text"))));
  constexpr std::size_t piece = 1000;
  std::uint8_t compressed_seq = 1;
  for (std::size_t at = 0; at < reply_bytes.size(); at += piece) {
    ByteView chunk = ByteView(reply_bytes).subspan(at, std::min(piece, reply_bytes.size() - at));
    // Odd numbers are deflated and even ones stored, so the reader has to change between the two
    // in the middle of a packet. The last chunk is as long as what remains.
    script.send_raw(compressed_seq % 2 ? deflated(compressed_seq, chunk)
                                       : stored(compressed_seq, chunk));
    ++compressed_seq;
  }
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    LoginAttempt attempt = log_in_compressed(*server);
    ASSERT_EQ(attempt.text(), "");
    auto reply = attempt.connection->query("SELECT n, text");
    ASSERT_EQ(error_text(reply), "");
    int rows = 0;
    std::string last;
    while (true) {
      auto row = reply->next_row();
      ASSERT_EQ(error_text(row), "");
      // An empty optional without an error marks the end of the rows; the loop has no other
      // regular way out.
      if (!*row) break;
      ++rows;
      last = std::string(client::as_text(*(**row)[0]));
    }
    EXPECT_EQ(rows, row_count);
    // The n column counts from 0, so the last row must read 499. Together with the row count this
    // shows that no piece was lost or read twice.
    EXPECT_EQ(last, std::to_string(row_count - 1));
    EXPECT_EQ(reply->state(), QueryReply::State::Done);
  }
  EXPECT_EQ(server->finish().failures, "");
}

TEST(Compression, ReportsACompressedReplyItCannotRead) {
  const Bytes ok = plain(1, ok_packet());
  Bytes cut_header = stored(1, ok);
  // Leaves 3 of the header's 7 bytes, so the stream ends inside the header. That must read
  // differently from a close before any byte, which has a row of its own.
  cut_header.resize(3);
  Bytes corrupt = deflated(1, Bytes(100, 'x'));
  // Skips the 7 header bytes and then 4 of the body. The zlib header takes the first 2 of those,
  // so the damage falls in the deflate data and both lengths stay correct.
  corrupt[compressed_header(0, 0, 0).size() + 4] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes reply;
    std::string expected;
  };
  const Case cases[] = {
      {"0 compressed and 10 uncompressed bytes", compressed_header(0, 1, 10),
       "CodecError { Bad compressed packet header }"},
      {"wrong compressed sequence number", stored(2, ok), "CodecError { Packets out of sync }"},
      {"closed within a header", cut_header,
       "CodecError { IO error: `bytes remaining on stream' }"},
      {"closed before the reply", {}, "IoError { server disconnected }"},
      {"body that does not inflate", corrupt, "CodecError { IO error: `corrupt deflate stream' }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = logged_in();
    script.expect_raw(stored(0, plain(0, command_packet(COM_QUERY, "DO 1"))));
    // For the row without a reply nothing is sent, and the peer closes right after reading the
    // query.
    if (!c.reply.empty()) script.send_raw(c.reply);
    script.close();
    auto server = ScriptedServer::listen_tcp(script);
    ASSERT_TRUE(server) << server.error();
    {
      LoginAttempt attempt = log_in_compressed(*server);
      ASSERT_EQ(attempt.text(), "");
      EXPECT_EQ(error_text(attempt.connection->query("DO 1")), c.expected);
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

TEST(Compression, StaysPlainWhenTheServerDoesNotOfferIt) {
  // Takes one bit out of the offer while the client still asks for compression, so the result
  // depends on the server alone.
  Script script = logged_in({.capabilities = default_server_capabilities & ~client_compress});
  script.expect_packet(0, command_packet(COM_QUERY, "SELECT 'plain all the same, however long'"))
      .send_packet(1, ok_packet());
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    LoginAttempt attempt = log_in_compressed(*server);
    ASSERT_EQ(attempt.text(), "");
    EXPECT_FALSE(attempt.connection->stream().compressed());
    EXPECT_FALSE(attempt.connection->capabilities() & client_compress);
    EXPECT_EQ(error_text(attempt.connection->query("SELECT 'plain all the same, however long'")),
              "");
  }
  ScriptOutcome outcome = server->finish();
  EXPECT_EQ(outcome.failures, "");
  auto response = parse_response(outcome.packets.at(0).at(0).payload);
  ASSERT_TRUE(response);
  // Bit 0x20 is missing from the flags sent, although options.compress was set: the client must
  // not claim what the server did not offer.
  EXPECT_EQ(response->flags, 0x1FA281u);
}

}  // namespace
}  // namespace quillpost::test
