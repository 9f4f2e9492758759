// The ordinary packet framing of the MySQL protocol, as pure functions over bytes.
//
// On the wire a logical packet travels as chunks, each a 4-byte header (payload length,
// 3 bytes little-endian, then the sequence number) followed by at most 16777215 payload
// bytes. A chunk shorter than that ends the packet, so a packet whose length is a multiple
// of 16777215 (0 included) ends with an empty chunk. Nothing here touches a socket: the
// encoder appends to a buffer and the deframer takes bytes in whatever pieces they arrive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

inline constexpr std::size_t plain_header_size = 4;
inline constexpr std::size_t max_chunk_length = 0xFFFFFF;

// Appends the chunks of one logical packet, `head` followed by `body`, to `out`. Each chunk
// carries `sequence`, which then goes up by one (255 wraps to 0). A packet longer than
// `max_packet_size` fails with "Packet is larger than max_allowed_packet" before anything
// is appended or counted.
Result<void> append_plain_packet(ByteView head, ByteView body, std::uint64_t max_packet_size,
                                 std::uint8_t& sequence, Bytes& out);

// Reassembles logical packets from a byte stream cut anywhere.
class PlainDeframer {
 public:
  // Takes bytes from the front of `input` until one logical packet is complete or `input`
  // is used up (then nullopt: more bytes are needed). The packet's view points into `input`
  // or into this deframer and stays valid until the next call, as long as the memory behind
  // `input` is left alone.
  //
  // A chunk's sequence number is accepted when it equals `sequence` or `also_accepted`;
  // `sequence` then becomes the accepted number + 1. A chunk that would take the packet
  // beyond `max_packet_size` fails as soon as its header is complete, its payload left in
  // `input`. After a failure the deframer starts over with the next byte as a new header.
  Result<std::optional<ByteView>> next(ByteView& input, std::uint8_t& sequence,
                                       std::uint64_t max_packet_size,
                                       std::optional<std::uint8_t> also_accepted = std::nullopt);

  // Part of a chunk (header or payload) has been taken and the chunk is not complete: an
  // end of stream now cuts a packet short.
  bool chunk_pending() const { return header_have_ > 0 || in_payload_; }
  // Some byte of a packet not yet returned has been taken.
  bool packet_pending() const { return mid_packet_; }

  // Forgets any partial packet. Keeps the buffer's capacity.
  void reset();

 private:
  std::array<std::uint8_t, plain_header_size> header_{};
  std::size_t header_have_ = 0;
  bool in_payload_ = false;
  bool mid_packet_ = false;
  std::size_t chunk_length_ = 0;
  std::size_t chunk_remaining_ = 0;
  std::uint8_t chunk_sequence_ = 0;
  Bytes payload_;  // the packet so far, when it cannot be handed out from the input
};

}  // namespace quillpost::client
