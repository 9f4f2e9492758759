#include "client/transport/compressed_framing.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace quillpost::client {

namespace {

// Writes a 7-byte compressed-packet header at `at`.
void write_compressed_header(std::uint8_t* at, std::size_t compressed_length, std::uint8_t sequence,
                             std::size_t uncompressed_length) {
  for (int i = 0; i < 3; ++i) at[i] = static_cast<std::uint8_t>(compressed_length >> (8 * i));
  at[3] = sequence;
  for (int i = 0; i < 3; ++i) at[4 + i] = static_cast<std::uint8_t>(uncompressed_length >> (8 * i));
}

}  // namespace

// zlib keeps a pointer back to its z_stream, so the stream lives at a fixed address.
//
// Why the two wrappers below throw std::bad_alloc: with a constant level and window and the
// zlib the program was built against, deflateInit and inflateInit fail only when zlib cannot
// allocate its state, a fixed amount per connection that no input decides. That is the same
// failure as any other allocation here (make_unique, a buffer growing), so it ends the process
// the same way instead of becoming an error text of its own.
struct CompressedEncoder::Deflater {
  z_stream stream{};
  Deflater() {
    if (deflateInit(&stream, deflate_level) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&stream); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends `chunk` as one compressed packet.
  void append_packet(ByteView chunk, std::uint8_t sequence, Bytes& out) {
    const std::size_t header_pos = out.size();
    if (chunk.size() >= min_deflate_length) {
      deflateReset(&stream);
      const uLong bound = deflateBound(&stream, chunk.size());
      out.resize(header_pos + compressed_header_size + bound);
      stream.next_in = const_cast<Bytef*>(chunk.data());
      stream.avail_in = static_cast<uInt>(chunk.size());
      stream.next_out = out.data() + header_pos + compressed_header_size;
      stream.avail_out = static_cast<uInt>(bound);
      const int rc = deflate(&stream, Z_FINISH);
      const std::size_t body = stream.total_out;
      // With room for deflateBound the stream always ends. A body that does not fit the
      // 3-byte length (a nearly full chunk of incompressible bytes) goes out stored instead.
      if (rc == Z_STREAM_END && body <= max_chunk_length) {
        write_compressed_header(out.data() + header_pos, body, sequence, chunk.size());
        out.resize(header_pos + compressed_header_size + body);
        return;
      }
    }
    out.resize(header_pos + compressed_header_size);
    write_compressed_header(out.data() + header_pos, chunk.size(), sequence, 0);
    append_bytes(out, chunk);
  }
};

CompressedEncoder::CompressedEncoder() : deflater_(std::make_unique<Deflater>()) {}
CompressedEncoder::CompressedEncoder(CompressedEncoder&&) noexcept = default;
CompressedEncoder& CompressedEncoder::operator=(CompressedEncoder&&) noexcept = default;
CompressedEncoder::~CompressedEncoder() = default;

Result<void> CompressedEncoder::append_message(ByteView head, ByteView body,
                                               std::uint64_t max_packet_size,
                                               CompressedSequences& sequences, Bytes& out) {
  staging_.clear();
  std::uint8_t plain = sequences.plain;
  if (auto framed = append_plain_packet(head, body, max_packet_size, plain, staging_); !framed)
    return framed;

  // A maximum packet size of 0 still has to make progress through the staged bytes.
  const std::size_t chunk_limit =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(max_packet_size, 1, max_chunk_length));
  ByteView rest = staging_;
  while (!rest.empty()) {
    const std::size_t n = std::min(chunk_limit, rest.size());
    deflater_->append_packet(rest.first(n), sequences.compressed++, out);
    rest = rest.subspan(n);
  }
  sequences.plain = sequences.compressed;
  return {};
}

struct CompressedDeframer::Inflater {
  z_stream stream{};
  Inflater() {
    if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

CompressedDeframer::CompressedDeframer() : inflater_(std::make_unique<Inflater>()) {}
CompressedDeframer::CompressedDeframer(CompressedDeframer&&) noexcept = default;
CompressedDeframer& CompressedDeframer::operator=(CompressedDeframer&&) noexcept = default;
CompressedDeframer::~CompressedDeframer() = default;

bool CompressedDeframer::chunk_pending() const {
  return header_have_ > 0 || in_body_ || plain_pos_ < plain_.size() || deframer_.chunk_pending();
}

bool CompressedDeframer::plain_bytes_pending() const {
  return plain_pos_ < plain_.size() || deframer_.packet_pending();
}

void CompressedDeframer::reset_compressed() {
  header_have_ = 0;
  in_body_ = false;
  body_.clear();
}

Result<std::optional<ByteView>> CompressedDeframer::next(ByteView& input,
                                                         CompressedSequences& sequences,
                                                         std::uint64_t max_packet_size) {
  while (true) {
    ByteView waiting = ByteView(plain_).subspan(plain_pos_);
    if (!waiting.empty()) {
      auto packet = deframer_.next(waiting, sequences.plain, max_packet_size, last_sequence_);
      plain_pos_ = plain_.size() - waiting.size();
      if (!packet || *packet) return packet;
    }
    auto taken = take_compressed_packet(input, sequences, max_packet_size);
    if (!taken) return fail(std::move(taken.error()));
    if (!*taken) return std::nullopt;
  }
}

Result<bool> CompressedDeframer::take_compressed_packet(ByteView& input,
                                                        CompressedSequences& sequences,
                                                        std::uint64_t max_packet_size) {
  if (!in_body_) {
    const std::size_t n = std::min(compressed_header_size - header_have_, input.size());
    std::copy_n(input.data(), n, header_.data() + header_have_);
    input = input.subspan(n);
    header_have_ += n;
    if (header_have_ < compressed_header_size) return false;
    header_have_ = 0;

    ByteReader reader(header_);
    compressed_length_ = *reader.read_u24();
    packet_sequence_ = *reader.read_u8();
    uncompressed_length_ = *reader.read_u24();
    if (std::max(compressed_length_, uncompressed_length_) > max_packet_size) {
      reset_compressed();
      return fail(CodecError::packet_too_large());
    }
    if (compressed_length_ == 0 && uncompressed_length_ != 0) {
      reset_compressed();
      return fail(CodecError::bad_compressed_header());
    }
    in_body_ = true;
    body_.clear();
  }

  ByteView body;
  if (body_.empty() && input.size() >= compressed_length_) {
    body = input.first(compressed_length_);
    input = input.subspan(compressed_length_);
  } else {
    const std::size_t n = std::min(compressed_length_ - body_.size(), input.size());
    append_bytes(body_, input.first(n));
    input = input.subspan(n);
    if (body_.size() < compressed_length_) return false;
    body = body_;
  }
  in_body_ = false;

  if (packet_sequence_ != sequences.compressed) {
    reset_compressed();
    return fail(CodecError::packets_out_of_sync());
  }
  sequences.compressed = static_cast<std::uint8_t>(packet_sequence_ + 1);
  last_sequence_ = packet_sequence_;

  // Every earlier decompressed byte has been parsed by now.
  plain_pos_ = 0;
  if (uncompressed_length_ == 0) {
    plain_.assign(body.begin(), body.end());
  } else if (auto inflated = inflate_body(body); !inflated) {
    reset_compressed();
    return fail(std::move(inflated.error()));
  }
  body_.clear();
  return true;
}

Result<void> CompressedDeframer::inflate_body(ByteView body) {
  z_stream& stream = inflater_->stream;
  plain_.resize(uncompressed_length_);
  inflateReset(&stream);
  stream.next_in = const_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = plain_.data();
  stream.avail_out = static_cast<uInt>(plain_.size());
  // The stream has to end exactly when the announced length is reached: fewer bytes, more
  // bytes or broken data all make the packet unusable.
  const int rc = inflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END || stream.avail_out != 0) {
    plain_.clear();
    return fail(CodecError::io(IoError::from_message(IoMessage::CorruptDeflateStream)));
  }
  return {};
}

}  // namespace quillpost::client
