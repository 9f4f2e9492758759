/*
 * Checks plain framing in both directions: payloads written as chunks, and chunks joined back into
 * packets. A chunk is a three-byte little-endian length, a sequence byte and the payload; one of
 * `max_chunk_length` announces that another follows. The caller owns the sequence, which both
 * directions take by reference and advance per chunk. The deframer tests feed each input whole and
 * byte by byte and expect the same outcome, so partial headers and payloads must survive between
 * calls.
 */
#include "client/transport/plain_framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "deframe_helpers.hpp"

namespace quillpost::client {
namespace {

using test::bytes_of;
using testing::deframe;
using testing::Deframed;
using testing::piece_sizes;

constexpr const char* too_large = "CodecError { Packet is larger than max_allowed_packet }";
constexpr const char* out_of_sync = "CodecError { Packets out of sync }";

// The limit covers head and body together: with a maximum of 4, one command byte plus "abc" passes
// and plus "abcd" is refused. A refusal leaves both the output and the sequence as they were. The
// sequence is one byte, so 255 is followed by 0.
TEST(PlainFraming, WritesOneChunkPerShortPacket) {
  struct Case {
    const char* name;
    Bytes head;
    std::string body;
    std::uint64_t max_packet_size;
    std::uint8_t sequence;
    Bytes wire;  // empty when the packet is refused
    std::uint8_t next_sequence;
  };
  const Case cases[] = {
      {"COM_PING", {0x0E}, "", 4194304, 0, {0x01, 0x00, 0x00, 0x00, 0x0E}, 1},
      {"empty packet", {}, "", 4194304, 0, {0x00, 0x00, 0x00, 0x00}, 1},
      {"command and text",
       {0x03},
       "SELECT 1",
       4194304,
       0,
       {0x09, 0x00, 0x00, 0x00, 0x03, 'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'},
       1},
      {"sequence carried", {}, "ab", 4194304, 7, {0x02, 0x00, 0x00, 0x07, 'a', 'b'}, 8},
      {"sequence wraps", {}, "x", 4194304, 255, {0x01, 0x00, 0x00, 0xFF, 'x'}, 0},
      {"exactly the maximum",
       {0x03},
       "abc",
       4,
       0,
       {0x04, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'},
       1},
      {"one above the maximum", {0x03}, "abcd", 4, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0xAA};  // appended to, never replaced
    std::uint8_t sequence = c.sequence;
    auto framed = append_plain_packet(c.head, as_bytes(c.body), c.max_packet_size, sequence, out);
    Bytes expected = {0xAA};
    append_bytes(expected, c.wire);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(sequence, c.next_sequence);
    EXPECT_EQ(framed ? "" : framed.error().text(), c.wire.empty() ? too_large : "");
  }
}

TEST(PlainFraming, CutsLongPacketsIntoFullChunks) {
  struct Case {
    const char* name;
    std::size_t length;
    // (length, sequence) of each chunk
    std::vector<std::pair<std::size_t, std::uint8_t>> chunks;
  };
  // A payload that ends on a full chunk needs an empty one after it, or the reader would wait for
  // more. Two full chunks of data therefore take three chunks, numbered 0, 1 and 2.
  const Case cases[] = {
      {"one full chunk", max_chunk_length, {{max_chunk_length, 0}, {0, 1}}},
      {"one byte more", max_chunk_length + 1, {{max_chunk_length, 0}, {1, 1}}},
      {"two full chunks",
       2 * max_chunk_length,
       {{max_chunk_length, 0}, {max_chunk_length, 1}, {0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload(c.length);
    // The values change from byte to byte and repeat after 256, so a chunk cut one byte too early
    // or late shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Bytes expected;
    std::size_t offset = 0;
    for (auto [length, sequence] : c.chunks) {
      append_le(expected, length, 3);
      expected.push_back(sequence);
      append_bytes(expected, ByteView(payload).subspan(offset, length));
      offset += length;
    }

    // The head may end inside the first chunk; the cut does not depend on it.
    Bytes out;
    std::uint8_t sequence = 0;
    auto framed = append_plain_packet(ByteView(payload).first(3), ByteView(payload).subspan(3),
                                      c.length, sequence, out);
    ASSERT_TRUE(framed);
    EXPECT_TRUE(out == expected);
    // The counter started at 0 and moves once per chunk, the empty one included, so it ends at the
    // number of chunks.
    EXPECT_EQ(sequence, c.chunks.size());
  }
}

// Besides the packets, this pins down the state left behind: how much input was taken at an error,
// where the counter stands, and whether a chunk is still incomplete.
TEST(PlainDeframer, ReassemblesPacketsFromAnyPieces) {
  struct Case {
    const char* name;
    Bytes wire;
    std::uint8_t sequence;
    std::uint64_t max_packet_size;
    // A second number a packet may carry instead of the expected one. The counter then goes on
    // from it: with 1 expected and 5 also accepted, a packet numbered 5 is followed by 6, leaving
    // the counter at 7.
    std::optional<std::uint8_t> also_accepted;
    Deframed expected;
    std::uint8_t next_sequence;
    bool chunk_pending;
  };
  // The two errors come at different points. A wrong number is reported after the payload is
  // taken: of 6 wire bytes, 4 + 1 are used and 1 is left. An excessive length is reported at the
  // header, leaving all 4 payload bytes. Neither moves the counter.
  const Case cases[] = {
      {"one packet", {0x01, 0x00, 0x00, 0x01, 0x00}, 1, 4194304, {}, {{{0x00}}, "", 0}, 2, false},
      {"two packets",
       {0x01, 0x00, 0x00, 0x00, 'a', 0x02, 0x00, 0x00, 0x01, 'b', 'c'},
       0,
       4194304,
       {},
       {{bytes_of("a"), bytes_of("bc")}, "", 0},
       2,
       false},
      {"empty packet", {0x00, 0x00, 0x00, 0x03}, 3, 4194304, {}, {{{}}, "", 0}, 4, false},
      {"sequence wraps",
       {0x01, 0x00, 0x00, 0xFF, 'a', 0x01, 0x00, 0x00, 0x00, 'b'},
       255,
       4194304,
       {},
       {{bytes_of("a"), bytes_of("b")}, "", 0},
       1,
       false},
      {"first reply packet numbered 2",
       {0x01, 0x00, 0x00, 0x02, 0x00, 0x01},
       1,
       4194304,
       {},
       {{}, out_of_sync, 1},
       1,
       false},
      {"also accepted number",
       {0x01, 0x00, 0x00, 0x05, 'a', 0x01, 0x00, 0x00, 0x06, 'b'},
       1,
       4194304,
       5,
       {{bytes_of("a"), bytes_of("b")}, "", 0},
       7,
       false},
      {"exactly the maximum",
       {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'},
       0,
       3,
       {},
       {{bytes_of("abc")}, "", 0},
       1,
       false},
      // The payload stays unread: the failure comes with the header.
      {"one above the maximum",
       {0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd'},
       0,
       3,
       {},
       {{}, too_large, 4},
       0,
       false},
      {"empty packet at maximum 0", {0x00, 0x00, 0x00, 0x00}, 0, 0, {}, {{{}}, "", 0}, 1, false},
      {"part of a header", {0x05, 0x00}, 0, 4194304, {}, {{}, "", 0}, 0, true},
      {"whole header", {0x05, 0x00, 0x00, 0x00}, 0, 4194304, {}, {{}, "", 0}, 0, true},
      {"part of a payload", {0x05, 0x00, 0x00, 0x00, 'a'}, 0, 4194304, {}, {{}, "", 0}, 0, true},
      {"packet then part of a header",
       {0x01, 0x00, 0x00, 0x00, 'a', 0x01},
       0,
       4194304,
       {},
       {{bytes_of("a")}, "", 0},
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : piece_sizes(c.wire)) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      // Each piece size gets a fresh deframer and counter, while the lambda holds them by
      // reference so that they last across the pieces of one run.
      PlainDeframer deframer;
      std::uint8_t sequence = c.sequence;
      auto got = deframe(c.wire, piece, [&](ByteView& input) {
        return deframer.next(input, sequence, c.max_packet_size, c.also_accepted);
      });
      EXPECT_EQ(got.packets, c.expected.packets);
      EXPECT_EQ(got.error, c.expected.error);
      EXPECT_EQ(got.unread, c.expected.unread);
      EXPECT_EQ(sequence, c.next_sequence);
      // True as soon as part of a header has been taken, and still true after a whole header whose
      // payload is missing. It is false between packets and after the errors in this table.
      EXPECT_EQ(deframer.chunk_pending(), c.chunk_pending);
    }
  }
}

// The maximum applies to the joined packet, not to single chunks, so a short second chunk can
// still push the total over it.
TEST(PlainDeframer, JoinsFullChunksAndCountsThemAgainstTheMaximum) {
  struct Case {
    const char* name;
    std::size_t tail;  // length of the chunk after the full one
    std::uint64_t max_packet_size;
    const char* error;
  };
  const Case cases[] = {
      {"full chunk and empty chunk", 0, max_chunk_length, ""},
      {"full chunk and one byte at the maximum", 1, max_chunk_length + 1, ""},
      {"full chunk and two bytes above the maximum", 2, max_chunk_length + 1, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload(max_chunk_length + c.tail);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    Bytes wire;
    std::uint8_t sent = 0;
    // The payload's own size is the limit here, so even the oversized case gets written and
    // `c.max_packet_size` is tested on the reading side alone.
    ASSERT_TRUE(append_plain_packet(payload, {}, payload.size(), sent, wire));

    for (std::size_t piece : piece_sizes(wire)) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      PlainDeframer deframer;
      std::uint8_t sequence = 0;
      auto got = deframe(wire, piece, [&](ByteView& input) {
        return deframer.next(input, sequence, c.max_packet_size);
      });
      EXPECT_EQ(got.error, c.error);
      if (*c.error == '\0') {
        ASSERT_EQ(got.packets.size(), 1u);
        EXPECT_TRUE(got.packets[0] == payload);
        // One number for the full chunk and one for the tail, even when the tail is empty.
        EXPECT_EQ(sequence, 2);
      } else {
        // The second header already shows that the total is too large, so the tail's bytes are
        // never taken.
        EXPECT_EQ(got.unread, c.tail);
      }
    }
  }
}

}  // namespace
}  // namespace quillpost::client
