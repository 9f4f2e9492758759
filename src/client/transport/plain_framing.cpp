/*
 * Cuts a logical packet into numbered chunks and puts such chunks back together. The encoder
 * checks the size once, then appends every chunk to the caller's buffer. The deframer alternates
 * between collecting a header and collecting its payload, and keeps its place in members, so input
 * may stop at any byte and the next call resumes there. The sequence counter belongs to the caller
 * and is advanced on both sides.
 */
#include "client/transport/plain_framing.hpp"

#include <algorithm>

namespace quillpost::client {

namespace {

// Copies bytes [offset, offset + count) of the concatenation head + body.
void append_range(Bytes& out, ByteView head, ByteView body, std::size_t offset, std::size_t count) {
  // A range across the join is copied in two parts: with a 5-byte head, offset 3 and count 6 take
  // 2 bytes from the head and 4 from the start of the body.
  if (offset < head.size()) {
    std::size_t from_head = std::min(count, head.size() - offset);
    append_bytes(out, head.subspan(offset, from_head));
    offset += from_head;
    count -= from_head;
  }
  if (count > 0) append_bytes(out, body.subspan(offset - head.size(), count));
}

// Moves up to `count` bytes from the front of `input` to the end of `out`.
std::size_t take(ByteView& input, std::size_t count, std::uint8_t* out) {
  std::size_t n = std::min(count, input.size());
  std::copy_n(input.data(), n, out);
  input = input.subspan(n);
  return n;
}

}  // namespace

Result<void> append_plain_packet(ByteView head, ByteView body, std::uint64_t max_packet_size,
                                 std::uint8_t& sequence, Bytes& out) {
  const std::size_t length = head.size() + body.size();
  if (length > max_packet_size) return fail(CodecError::packet_too_large());

  // Adding 1 also holds when the division is exact: 16777215 bytes give 2 chunks, the second one
  // empty, and 0 bytes give 1. Without that short last chunk the receiver would go on waiting.
  const std::size_t chunks = length / max_chunk_length + 1;
  out.reserve(out.size() + length + chunks * plain_header_size);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::size_t chunk = std::min(max_chunk_length, length - offset);
    append_le(out, chunk, 3);
    out.push_back(sequence++);
    append_range(out, head, body, offset, chunk);
    offset += chunk;
  }
  return {};
}

void PlainDeframer::reset() {
  header_have_ = 0;
  in_payload_ = false;
  mid_packet_ = false;
  payload_.clear();
}

Result<std::optional<ByteView>> PlainDeframer::next(ByteView& input, std::uint8_t& sequence,
                                                    std::uint64_t max_packet_size,
                                                    std::optional<std::uint8_t> also_accepted) {
  // The packet handed out by the previous call is no longer needed.
  if (!mid_packet_) payload_.clear();

  auto accept_sequence = [&]() -> bool {
    if (chunk_sequence_ != sequence && chunk_sequence_ != also_accepted) return false;
    // Counting goes on from the number received, so a chunk let in through also_accepted moves the
    // caller's counter to that numbering. The cast makes 0 follow 255.
    sequence = static_cast<std::uint8_t>(chunk_sequence_ + 1);
    return true;
  };

  while (true) {
    if (!in_payload_) {
      if (input.empty()) return std::nullopt;
      // Set from the first header byte on, so that the next call does not clear a payload still
      // being built.
      mid_packet_ = true;
      header_have_ += take(input, plain_header_size - header_have_, header_.data() + header_have_);
      if (header_have_ < plain_header_size) return std::nullopt;
      header_have_ = 0;
      chunk_length_ = header_[0] | (std::size_t{header_[1]} << 8) | (std::size_t{header_[2]} << 16);
      chunk_sequence_ = header_[3];
      if (chunk_length_ > 0 && payload_.size() + chunk_length_ > max_packet_size) {
        reset();
        return fail(CodecError::packet_too_large());
      }
      in_payload_ = true;
      chunk_remaining_ = chunk_length_;
    }

    const bool last_chunk = chunk_length_ < max_chunk_length;
    ByteView packet;
    if (last_chunk && payload_.empty() && input.size() >= chunk_length_) {
      // The usual case: a packet of one chunk lies whole in the input and needs no copy.
      packet = input.first(chunk_length_);
      input = input.subspan(chunk_length_);
    } else {
      std::size_t n = std::min(chunk_remaining_, input.size());
      append_bytes(payload_, input.first(n));
      input = input.subspan(n);
      chunk_remaining_ -= n;
      if (chunk_remaining_ > 0) return std::nullopt;
      packet = payload_;
    }

    in_payload_ = false;
    // The number is checked after the payload has been taken, so a mismatch is reported once the
    // whole chunk has arrived.
    if (!accept_sequence()) {
      reset();
      return fail(CodecError::packets_out_of_sync());
    }
    if (last_chunk) {
      mid_packet_ = false;
      return packet;
    }
  }
}

}  // namespace quillpost::client
