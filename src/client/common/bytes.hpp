// Byte buffers and bounds-checked little-endian readers and writers for wire formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost::client {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads fields front to back; every read checks the bounds and returns nullopt when the
// input is too short, leaving the position unchanged.
class ByteReader {
 public:
  // Keeps a view and copies nothing; the buffer must outlive the reader and the views it hands
  // out.
  explicit ByteReader(ByteView data) : data_(data) {}

  // Cannot wrap, because no read moves pos_ past the end.
  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  std::size_t position() const { return pos_; }
  ByteView rest() const { return data_.subspan(pos_); }

  std::optional<std::uint8_t> peek() const {
    if (empty()) return std::nullopt;
    return data_[pos_];
  }

  // The first byte is the lowest: 34 12 gives 0x34 | 0x12 << 8 = 0x1234. The width must not exceed
  // 8, since shifting a 64-bit value by 64 or more is undefined.
  std::optional<std::uint64_t> read_le(std::size_t width) {
    if (remaining() < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += width;
    return value;
  }
  std::optional<std::uint8_t> read_u8() {
    auto v = read_le(1);
    return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
  }
  std::optional<std::uint16_t> read_u16() {
    auto v = read_le(2);
    return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
  }
  std::optional<std::uint32_t> read_u24() {
    auto v = read_le(3);
    return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
  }
  std::optional<std::uint32_t> read_u32() {
    auto v = read_le(4);
    return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
  }

  std::optional<ByteView> read_bytes(std::size_t count) {
    // Compares with what remains rather than adding pos_ and count, a sum that a huge count could
    // overflow.
    if (remaining() < count) return std::nullopt;
    ByteView out = data_.subspan(pos_, count);
    pos_ += count;
    return out;
  }

  // Bytes up to the next NUL; the NUL is consumed but not returned.
  std::optional<ByteView> read_null_terminated() {
    // A NUL at the current position gives an empty view, which is not the same as nullopt for
    // finding no NUL.
    for (std::size_t i = pos_; i < data_.size(); ++i) {
      if (data_[i] == 0) {
        ByteView out = data_.subspan(pos_, i - pos_);
        pos_ = i + 1;
        return out;
      }
    }
    return std::nullopt;
  }

  // Length-encoded integer: below 0xFB the byte itself; 0xFC, 0xFD, 0xFE announce 2, 3 and 8
  // little-endian bytes. 0xFB (NULL) and 0xFF are not integers.
  std::optional<std::uint64_t> read_lenenc_int() {
    // The first byte is consumed before the rest is known to be there. For FC 05 with nothing
    // after it, read_le(2) fails and the position goes back to the FC.
    std::size_t start = pos_;
    auto first = read_u8();
    if (!first) return std::nullopt;
    std::optional<std::uint64_t> value;
    switch (*first) {
      case 0xFC:
        value = read_le(2);
        break;
      case 0xFD:
        value = read_le(3);
        break;
      case 0xFE:
        value = read_le(8);
        break;
      case 0xFB:
      case 0xFF:
        break;
      default:
        value = *first;
    }
    if (!value) pos_ = start;
    return value;
  }

  std::optional<ByteView> read_lenenc_bytes() {
    std::size_t start = pos_;
    auto length = read_lenenc_int();
    if (!length) return std::nullopt;
    // Checked in 64 bits before the cast, so a length too large for size_t is refused and not cut
    // short. The position then returns to before the length, not just to after it.
    if (*length > remaining()) {
      pos_ = start;
      return std::nullopt;
    }
    return read_bytes(static_cast<std::size_t>(*length));
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Bits above the width are dropped without notice, so the caller must pick a width that holds the
// value.
inline void append_le(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append_bytes(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append_lenenc_int(Bytes& out, std::uint64_t value) {
  // Picks the shortest form. 250 is the single byte FA, but 251 becomes FC FB 00, as first bytes
  // from FB up have other meanings; 65536 becomes FD 00 00 01.
  if (value < 0xFB) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFFFF) {
    out.push_back(0xFC);
    append_le(out, value, 2);
  } else if (value <= 0xFFFFFF) {
    out.push_back(0xFD);
    append_le(out, value, 3);
  } else {
    out.push_back(0xFE);
    append_le(out, value, 8);
  }
}

// An empty input writes a single 0. bytes must not point into out, whose memory may move when the
// length is appended.
inline void append_lenenc_bytes(Bytes& out, ByteView bytes) {
  append_lenenc_int(out, bytes.size());
  append_bytes(out, bytes);
}

}  // namespace quillpost::client
