// The compressed variant of the MySQL protocol's framing, as pure functions over bytes.
//
// Ordinary packets are framed as usual, and the resulting bytes are carried in compressed
// packets: a 7-byte header (compressed length, 3 bytes little-endian; sequence number;
// uncompressed length, 3 bytes little-endian) and a body that is either stored (uncompressed
// length 0) or one zlib stream. An ordinary packet may start in one compressed packet and
// end in a later one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"
#include "client/transport/plain_framing.hpp"

namespace quillpost::client {

inline constexpr std::size_t compressed_header_size = 7;
// Chunks shorter than this go out stored: deflating them gains nothing.
inline constexpr std::size_t min_deflate_length = 50;
// Whatever level the connection string asks for, the stream deflates at this one.
inline constexpr int deflate_level = 6;

// The two counters of a compressed stream; each serves both directions.
struct CompressedSequences {
  std::uint8_t plain = 0;
  std::uint8_t compressed = 0;
};

// Turns messages into compressed packets. Keeps one deflate state for its lifetime.
class CompressedEncoder {
 public:
  CompressedEncoder();
  CompressedEncoder(CompressedEncoder&&) noexcept;
  CompressedEncoder& operator=(CompressedEncoder&&) noexcept;
  ~CompressedEncoder();

  // Frames `head` followed by `body` as ordinary packets carrying `sequences.plain`, cuts
  // the framed bytes into chunks of at most min(max_packet_size, 16777215) bytes and
  // appends each as one compressed packet carrying `sequences.compressed`, which goes up by
  // one per chunk. Afterwards both counters hold the next compressed number. A message
  // longer than `max_packet_size` fails before anything is appended or counted.
  Result<void> append_message(ByteView head, ByteView body, std::uint64_t max_packet_size,
                              CompressedSequences& sequences, Bytes& out);

 private:
  struct Deflater;
  std::unique_ptr<Deflater> deflater_;
  Bytes staging_;  // the message framed as ordinary packets
};

// Reassembles logical packets from a stream of compressed packets cut anywhere.
class CompressedDeframer {
 public:
  CompressedDeframer();
  CompressedDeframer(CompressedDeframer&&) noexcept;
  CompressedDeframer& operator=(CompressedDeframer&&) noexcept;
  ~CompressedDeframer();

  // Takes bytes from the front of `input` until one logical packet is complete or `input`
  // is used up (then nullopt). The packet's view stays valid until the next call, as long
  // as the memory behind `input` is left alone. Every length in a header is checked against
  // `max_packet_size` before anything is buffered, so no buffer outgrows it.
  Result<std::optional<ByteView>> next(ByteView& input, CompressedSequences& sequences,
                                       std::uint64_t max_packet_size);

  // Part of a compressed packet, or part of an ordinary chunk, has arrived and is not
  // complete: an end of stream now cuts a packet short.
  bool chunk_pending() const;
  // Decompressed bytes wait to be parsed, or an ordinary packet is only partly parsed.
  bool plain_bytes_pending() const;

 private:
  // Takes the next compressed packet from `input` and leaves its payload in plain_.
  // Returns false when `input` ran out first.
  Result<bool> take_compressed_packet(ByteView& input, CompressedSequences& sequences,
                                      std::uint64_t max_packet_size);
  Result<void> inflate_body(ByteView body);
  void reset_compressed();

  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  std::array<std::uint8_t, compressed_header_size> header_{};
  std::size_t header_have_ = 0;
  bool in_body_ = false;
  std::size_t compressed_length_ = 0;
  std::size_t uncompressed_length_ = 0;
  std::uint8_t packet_sequence_ = 0;
  std::optional<std::uint8_t> last_sequence_;  // of the compressed packet read last
  Bytes body_;                                 // a body that arrived in pieces
  Bytes plain_;                                // decompressed bytes of the last compressed packet
  std::size_t plain_pos_ = 0;
  PlainDeframer deframer_;
};

}  // namespace quillpost::client
