/*
 * Checks both directions of the compressed framing. A message first becomes ordinary packets with
 * four-byte headers; that run of bytes is then cut into chunks, and each chunk travels deflated or
 * stored behind a seven-byte header. The encoder tests build the expected ordinary bytes
 * separately and compare them with the output, inflated where needed. The deframer tests feed
 * hand-built wire bytes in pieces and check packets, errors and leftovers. Both classes work on a
 * CompressedSequences that the caller holds, so the tables check its counters too. The last test
 * joins the two by reading back what was written.
 */
#include "client/transport/compressed_framing.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "deframe_helpers.hpp"

namespace quillpost::client {
namespace {

using test::bytes_of;
using test::concat;
using testing::deframe;
using testing::piece_sizes;

// Errors are compared as whole texts, including the CodecError wrapper. too_large serves both
// sides: the encoder refusing a message and the deframer refusing a header.
constexpr const char* too_large = "CodecError { Packet is larger than max_allowed_packet }";
constexpr const char* out_of_sync = "CodecError { Packets out of sync }";
constexpr const char* bad_header = "CodecError { Bad compressed packet header }";
constexpr const char* corrupt = "CodecError { IO error: `corrupt deflate stream' }";

// length is the room given to zlib. uncompress() overwrites out_length with the number of bytes
// produced, so a shorter result comes back trimmed, while a longer one fails the Z_OK check
// because the room ran out.
Bytes inflate_all(ByteView body, std::size_t length) {
  Bytes out(length);
  uLongf out_length = length;
  EXPECT_EQ(uncompress(out.data(), &out_length, body.data(), body.size()), Z_OK);
  out.resize(out_length);
  return out;
}

Bytes plain_packet(std::uint8_t sequence, ByteView payload) {
  Bytes out;
  // The payload goes in as the head with an empty body, and its own size serves as the maximum, so
  // the length limit cannot refuse it.
  EXPECT_TRUE(append_plain_packet(payload, {}, payload.size(), sequence, out));
  return out;
}

// One compressed packet as this framing writes it: the header, then the body as given.
Bytes compressed_packet(std::uint8_t sequence, std::size_t uncompressed_length, ByteView body) {
  Bytes out;
  // Both lengths are three bytes, lowest first. A 24-byte body that inflates to 54 bytes, sent
  // with sequence 1, gets the header 18 00 00 01 36 00 00. An uncompressed length of 0 marks a
  // body that is stored as it is.
  append_le(out, body.size(), 3);
  out.push_back(sequence);
  append_le(out, uncompressed_length, 3);
  append_bytes(out, body);
  return out;
}

// The threshold counts framed bytes, not payload bytes. The head is 1 byte and the packet header
// 4, so a 44-byte body frames to 49 and is stored, while a 45-byte body frames to 50 and is
// deflated.
TEST(CompressedEncoder, StoresShortChunksAndDeflatesTheRest) {
  struct Case {
    const char* name;
    Bytes head;
    std::size_t body_length;
    bool deflated;
  };
  const Case cases[] = {
      {"COM_PING", {0x0E}, 0, false},
      {"COM_QUIT", {0x01}, 0, false},
      {"framed to 49 bytes", {0x03}, 44, false},
      {"framed to 50 bytes", {0x03}, 45, true},
      {"query", {0x03}, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body(c.body_length, 'q');
    CompressedEncoder encoder;
    CompressedSequences sequences{3, 0};
    Bytes out;
    ASSERT_TRUE(encoder.append_message(c.head, body, 4194304, sequences, out));

    std::uint8_t plain_sequence = 3;
    Bytes framed;
    ASSERT_TRUE(append_plain_packet(c.head, body, 4194304, plain_sequence, framed));
    ByteReader reader(out);
    // The reads below dereference their results unchecked, so the seven header bytes must be there
    // first.
    ASSERT_GE(out.size(), compressed_header_size);
    const std::size_t compressed_length = *reader.read_u24();
    EXPECT_EQ(*reader.read_u8(), 0);
    const std::size_t uncompressed_length = *reader.read_u24();
    // Nothing may follow the body: even the 1000-byte query has to come out as a single compressed
    // packet.
    EXPECT_EQ(reader.remaining(), compressed_length);
    if (c.deflated) {
      EXPECT_EQ(uncompressed_length, framed.size());
      // A zlib stream at the default level 6 starts 0x78 0x9C.
      EXPECT_EQ(out[7], 0x78);
      EXPECT_EQ(out[8], 0x9C);
      EXPECT_EQ(inflate_all(reader.rest(), framed.size()), framed);
    } else {
      EXPECT_EQ(out, compressed_packet(0, 0, framed));
    }
    // After a message the ordinary counter takes the value of the compressed one. It began at 3
    // and the message used one ordinary packet, yet it ends at 1 and not at 4.
    EXPECT_EQ(sequences.compressed, 1);
    EXPECT_EQ(sequences.plain, 1);
  }
}

// Size alone decides about deflating, not whether it pays off. The 200 noise bytes frame to 204,
// and zlib's header, block header and checksum make the result longer than that, yet it is still
// sent deflated.
TEST(CompressedEncoder, DeflatesIncompressibleChunksAllTheSame) {
  Bytes body(200);
  std::uint32_t state = 12345;
  for (auto& byte : body) {
    // The multiplication wraps modulo 2^32, which is well defined for unsigned values. The top
    // byte is used because the low bits of such a generator repeat after short periods.
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  CompressedEncoder encoder;
  CompressedSequences sequences;
  Bytes out;
  ASSERT_TRUE(encoder.append_message({}, body, 4194304, sequences, out));
  ByteReader reader(out);
  const std::size_t compressed_length = *reader.read_u24();
  reader.read_u8();
  EXPECT_EQ(*reader.read_u24(), body.size() + plain_header_size);
  EXPECT_GT(compressed_length, body.size() + plain_header_size);
  // 300 is only room for the output; inflate_all trims it to the 204 bytes that the stream holds.
  EXPECT_EQ(inflate_all(reader.rest(), 300), plain_packet(0, body));
}

// With its ordinary header the body makes exactly 0xFFFFFF bytes, the largest number a three-byte
// length can hold, so anything longer has to fall back to the stored form.
TEST(CompressedEncoder, StoresAFullChunkWhoseDeflatedFormOutgrowsTheHeader) {
  // The deflated form of a full chunk of random bytes needs more than three length bytes.
  Bytes body(max_chunk_length - plain_header_size);
  std::uint32_t state = 99;
  for (auto& byte : body) {
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  CompressedEncoder encoder;
  CompressedSequences sequences;
  Bytes out;
  ASSERT_TRUE(encoder.append_message({}, body, max_chunk_length, sequences, out));
  const Bytes expected_header = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), expected_header);
  EXPECT_TRUE(Bytes(out.begin() + 7, out.end()) == plain_packet(0, body));
}

// The limit applies to two different lengths. The payload must not exceed it, so 65 bytes are
// refused at 64. The framed bytes are cut at it, so a 64-byte payload frames to 68 and travels as
// chunks of 64 and 4.
TEST(CompressedEncoder, CutsFramedBytesAtTheMaximumPacketSize) {
  struct Case {
    const char* name;
    std::size_t length;
    std::uint64_t max_packet_size;
    std::vector<std::size_t> chunks;  // empty when the message is refused
  };
  const Case cases[] = {
      {"fits one chunk", 60, 64, {64}},
      {"exactly the maximum", 64, 64, {64, 4}},
      {"one above the maximum", 65, 64, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body(c.length, 'z');
    CompressedEncoder encoder;
    // Starting at 254 makes the compressed number wrap in the two-chunk case: the chunks carry 254
    // and 255, and the counter ends at 0.
    CompressedSequences sequences{9, 254};
    Bytes out = {0xAA};
    auto appended = encoder.append_message({}, body, c.max_packet_size, sequences, out);
    if (c.chunks.empty()) {
      EXPECT_EQ(appended ? "" : appended.error().text(), too_large);
      // A refusal must leave no trace: the byte already in the buffer stays alone and neither
      // counter moves.
      EXPECT_EQ(out, Bytes{0xAA});
      EXPECT_EQ(sequences.plain, 9);
      EXPECT_EQ(sequences.compressed, 254);
      continue;
    }
    ASSERT_TRUE(appended);

    Bytes framed = plain_packet(9, body);
    Bytes joined;
    ByteReader reader(ByteView(out).subspan(1));
    std::uint8_t expected_sequence = 254;
    for (std::size_t chunk : c.chunks) {
      const std::size_t compressed_length = *reader.read_u24();
      EXPECT_EQ(*reader.read_u8(), expected_sequence++);
      const std::size_t uncompressed_length = *reader.read_u24();
      ByteView body_bytes = *reader.read_bytes(compressed_length);
      // Each chunk is judged by its own size, not by the message's. In the split into 64 and 4 the
      // first is deflated and the second stored.
      if (uncompressed_length == 0) {
        EXPECT_LT(chunk, min_deflate_length);
        append_bytes(joined, body_bytes);
      } else {
        EXPECT_EQ(uncompressed_length, chunk);
        append_bytes(joined, inflate_all(body_bytes, chunk));
      }
    }
    EXPECT_TRUE(reader.empty());
    EXPECT_EQ(joined, framed);
    EXPECT_EQ(sequences.compressed, expected_sequence);
    EXPECT_EQ(sequences.plain, expected_sequence);
  }
}

// 0x32 0x00 0x00 0x01 followed by "abcdefghij" five times, deflated at level 6.
const Bytes deflated_reply = {0x78, 0x9c, 0x33, 0x62, 0x60, 0x60, 0x4c, 0x4c,
                              0x4a, 0x4e, 0x49, 0x4d, 0x4b, 0xcf, 0xc8, 0xcc,
                              0x22, 0x96, 0x05, 0x00, 0x02, 0xfb, 0x14, 0x07};
// "hello", deflated at level 6.
const Bytes deflated_hello = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9,
                              0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};

TEST(CompressedDeframer, ReassemblesPacketsFromAnyPieces) {
  const Bytes ok_packet = {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  const Bytes ok_framed = plain_packet(1, ok_packet);
  std::string fifty;
  for (int i = 0; i < 5; ++i) fifty += "abcdefghij";

  struct Case {
    const char* name;
    Bytes wire;
    CompressedSequences sequences;
    std::uint64_t max_packet_size = 4194304;
    // What comes out: the packets, the error that stops the run, the wire bytes not taken.
    std::vector<Bytes> packets{};
    std::string error{};
    // A refused length is noticed from the header alone, so the seven header bytes are taken and
    // the body stays: 11 bytes for a seven-byte payload with its ordinary header.
    std::size_t unread = 0;
    // The counters show how far the run got. An error found in the compressed header leaves both
    // as they were, while one found in the body comes after the compressed number has been
    // counted.
    CompressedSequences next;
    // True when the input ends inside a compressed header, a compressed body or an ordinary
    // packet.
    bool chunk_pending = false;
  };
  // An ordinary packet may carry the expected ordinary number or the number of the compressed
  // packet around it. With plain 5 and compressed 2, number 2 is accepted and plain goes on at 3,
  // while number 4 matches neither and fails. A deflated body must inflate to exactly the declared
  // length: the five bytes of "hello" are refused when declared as 6 or as 4.
  const Case cases[] = {
      {.name = "stored OK packet",
       .wire = compressed_packet(1, 0, ok_framed),
       .sequences = {.plain = 1, .compressed = 1},
       .packets = {ok_packet},
       .next = {.plain = 2, .compressed = 2}},
      {.name = "deflated packet",
       .wire = compressed_packet(1, 54, deflated_reply),
       .sequences = {.plain = 1, .compressed = 1},
       .packets = {bytes_of(fifty)},
       .next = {.plain = 2, .compressed = 2}},
      {.name = "empty compressed packet counted",
       .wire = concat(
           {compressed_packet(0, 0, {}), compressed_packet(1, 0, plain_packet(0, bytes_of("a")))}),
       .sequences = {.plain = 0, .compressed = 0},
       .packets = {bytes_of("a")},
       .next = {.plain = 1, .compressed = 2}},
      {.name = "two ordinary packets in one",
       .wire = compressed_packet(
           0, 0, concat({plain_packet(0, bytes_of("a")), plain_packet(1, bytes_of("b"))})),
       .sequences = {.plain = 0, .compressed = 0},
       .packets = {bytes_of("a"), bytes_of("b")},
       .next = {.plain = 2, .compressed = 1}},
      {.name = "ordinary packet spanning three",
       .wire = concat({compressed_packet(0, 0, Bytes{0x05, 0x00, 0x00}),
                       compressed_packet(1, 0, Bytes{0x00, 'h', 'e'}),
                       compressed_packet(2, 0, Bytes{'l', 'l', 'o'})}),
       .sequences = {.plain = 0, .compressed = 0},
       .packets = {bytes_of("hello")},
       .next = {.plain = 1, .compressed = 3}},
      {.name = "header 0 and 10",
       .wire = compressed_packet(0, 10, {}),
       .sequences = {.plain = 0, .compressed = 0},
       .error = bad_header,
       .next = {.plain = 0, .compressed = 0}},
      {.name = "compressed sequence off",
       .wire = compressed_packet(1, 0, ok_framed),
       .sequences = {.plain = 1, .compressed = 0},
       .error = out_of_sync,
       .next = {.plain = 1, .compressed = 0}},
      {.name = "ordinary number is the compressed one",
       .wire = compressed_packet(2, 0, plain_packet(2, bytes_of("a"))),
       .sequences = {.plain = 5, .compressed = 2},
       .packets = {bytes_of("a")},
       .next = {.plain = 3, .compressed = 3}},
      {.name = "ordinary number neither",
       .wire = compressed_packet(2, 0, plain_packet(4, bytes_of("a"))),
       .sequences = {.plain = 5, .compressed = 2},
       .error = out_of_sync,
       .next = {.plain = 5, .compressed = 3}},
      {.name = "deflate stream broken",
       .wire = compressed_packet(0, 10, Bytes{0x78, 0x9c, 0xff, 0xff, 0xff}),
       .sequences = {.plain = 0, .compressed = 0},
       .error = corrupt,
       .next = {.plain = 0, .compressed = 1}},
      {.name = "inflates to fewer bytes",
       .wire = compressed_packet(0, 6, deflated_hello),
       .sequences = {.plain = 0, .compressed = 0},
       .error = corrupt,
       .next = {.plain = 0, .compressed = 1}},
      {.name = "inflates to more bytes",
       .wire = compressed_packet(0, 4, deflated_hello),
       .sequences = {.plain = 0, .compressed = 0},
       .error = corrupt,
       .next = {.plain = 0, .compressed = 1}},
      {.name = "compressed length at the maximum",
       .wire = compressed_packet(0, 0, plain_packet(0, bytes_of("abcdef"))),
       .sequences = {.plain = 0, .compressed = 0},
       .max_packet_size = 10,
       .packets = {bytes_of("abcdef")},
       .next = {.plain = 1, .compressed = 1}},
      {.name = "compressed length above the maximum",
       .wire = compressed_packet(0, 0, plain_packet(0, bytes_of("abcdefg"))),
       .sequences = {.plain = 0, .compressed = 0},
       .max_packet_size = 10,
       .error = too_large,
       .unread = 11,
       .next = {.plain = 0, .compressed = 0}},
      {.name = "uncompressed length above the maximum",
       .wire = compressed_packet(0, 11, deflated_hello),
       .sequences = {.plain = 0, .compressed = 0},
       .max_packet_size = 10,
       .error = too_large,
       .unread = 13,
       .next = {.plain = 0, .compressed = 0}},
      {.name = "part of a header",
       .wire = Bytes{0x05, 0x00, 0x00, 0x00},
       .sequences = {.plain = 0, .compressed = 0},
       .next = {.plain = 0, .compressed = 0},
       .chunk_pending = true},
      {.name = "part of a body",
       .wire = Bytes{0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
       .sequences = {.plain = 0, .compressed = 0},
       .next = {.plain = 0, .compressed = 0},
       .chunk_pending = true},
      {.name = "part of an ordinary chunk",
       .wire = compressed_packet(0, 0, Bytes{0x05, 0x00, 0x00}),
       .sequences = {.plain = 0, .compressed = 0},
       .next = {.plain = 0, .compressed = 1},
       .chunk_pending = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // How the bytes are split must not matter, so every piece size starts with a fresh deframer
    // and fresh counters and has to end in the same result.
    for (std::size_t piece : piece_sizes(c.wire)) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      CompressedDeframer deframer;
      CompressedSequences sequences = c.sequences;
      auto got = deframe(c.wire, piece, [&](ByteView& input) {
        return deframer.next(input, sequences, c.max_packet_size);
      });
      EXPECT_EQ(got.packets, c.packets);
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.unread, c.unread);
      EXPECT_EQ(sequences.plain, c.next.plain);
      EXPECT_EQ(sequences.compressed, c.next.compressed);
      EXPECT_EQ(deframer.chunk_pending(), c.chunk_pending);
    }
  }
}

// Both packets arrive in one compressed packet, so the first next() leaves the second already
// decompressed inside the deframer. plain_bytes_pending() has to report that, and to clear once
// the second is handed out.
TEST(CompressedDeframer, ReportsDecompressedBytesStillToParse) {
  const Bytes wire = compressed_packet(
      1, 0, concat({plain_packet(1, bytes_of("a")), plain_packet(2, bytes_of("b"))}));
  CompressedDeframer deframer;
  CompressedSequences sequences{1, 1};
  ByteView input = wire;
  EXPECT_FALSE(deframer.plain_bytes_pending());
  ASSERT_TRUE(deframer.next(input, sequences, 4194304));
  EXPECT_TRUE(deframer.plain_bytes_pending());
  ASSERT_TRUE(deframer.next(input, sequences, 4194304));
  EXPECT_FALSE(deframer.plain_bytes_pending());
}

TEST(CompressedFraming, ReadsBackWhatItWrites) {
  // The payload is one head byte plus length. With 8199 it frames to 8204 bytes and is cut into
  // 8200 and 4; with 8193 it frames to 8198 and still fits in one.
  constexpr std::uint64_t max_packet_size = 8200;
  // The last length fills the maximum, so its framed bytes need a second compressed packet.
  for (std::size_t length : {0u, 10u, 49u, 50u, 8193u, 8199u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    Bytes first = bytes_of("h");
    for (std::size_t i = 0; i < length; ++i)
      first.push_back(static_cast<std::uint8_t>(i % 251 / 3));
    CompressedEncoder encoder;
    CompressedSequences sent{0, 0};
    Bytes wire;
    ASSERT_TRUE(encoder.append_message(ByteView(first).first(1), ByteView(first).subspan(1),
                                       max_packet_size, sent, wire));
    // The second message goes on with the same counters. After a two-chunk message both stand at 2
    // while the reader expects ordinary number 1, so it has to accept 2 as the number of the
    // enclosing compressed packet.
    ASSERT_TRUE(encoder.append_message(bytes_of("i"), {}, max_packet_size, sent, wire));

    for (std::size_t piece : {wire.size(), std::size_t{1}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      CompressedDeframer deframer;
      CompressedSequences received{0, 0};
      auto got = deframe(wire, piece, [&](ByteView& input) {
        return deframer.next(input, received, max_packet_size);
      });
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.packets.size(), 2u);
      EXPECT_TRUE(got.packets[0] == first);
      EXPECT_EQ(got.packets[1], bytes_of("i"));
      EXPECT_EQ(received.compressed, sent.compressed);
    }
  }
}

}  // namespace
}  // namespace quillpost::client
