/*
 * Walks bytes one UTF-8 sequence at a time and either reports the first bad one or decodes around
 * it. The strict check and the lossy decoder ask the same step function about a sequence, so they
 * agree on what is ill-formed and how long the bad part is. The check passes the error on, while
 * the decoder writes a replacement character and continues. A separate encoder turns one code
 * point into bytes, and the wording of an error is built in a fixed array.
 */
#include "client/common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

namespace quillpost::client {

namespace {

// Length of the valid sequence at the start of `bytes`, or the error of its first byte:
// error_len set for an ill-formed sequence, unset when the input ends inside one.
struct Step {
  std::size_t length = 0;
  std::optional<Utf8Error> error;
};

Step step(ByteView bytes, std::size_t at) {
  const std::uint8_t lead = bytes[at];
  if (lead < 0x80) return {1, std::nullopt};
  std::size_t width = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    // The second byte's range is narrowed where the lead alone would let bad values through: E0
    // and F0 would allow overlong forms, ED the surrogates from U+D800, and F4 code points above
    // U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, Utf8Error{at, 1}};
  }
  for (std::size_t i = 1; i < width; ++i) {
    if (at + i >= bytes.size()) return {0, Utf8Error{at, std::nullopt}};
    const std::uint8_t b = bytes[at + i];
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    // i is the number of bytes that were good so far: E2 82 41 gives error_len 2, and the 41 is
    // left to be read afresh.
    if (b < lo || b > hi) return {0, Utf8Error{at, i}};
  }
  return {width, std::nullopt};
}

}  // namespace

void Utf8ErrorText::append(std::string_view piece) {
  // A piece that does not fit is cut, so size_ stays within the array.
  const std::size_t n = std::min(piece.size(), chars_.size() - size_);
  piece.copy(chars_.data() + size_, n);
  size_ += n;
}

void Utf8ErrorText::append(std::size_t number) {
  // digits10 is the number of digits that fit for any value, and the largest value needs one more,
  // so to_chars cannot run out of room.
  char digits[std::numeric_limits<std::size_t>::digits10 + 1];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

Utf8ErrorText Utf8Error::text_in_place() const {
  Utf8ErrorText text;
  if (error_len) {
    text.append("invalid utf-8 sequence of ");
    text.append(*error_len);
    text.append(" bytes from index ");
  } else {
    text.append("incomplete utf-8 byte sequence from index ");
  }
  text.append(valid_up_to);
  return text;
}

std::expected<void, Utf8Error> check_utf8(ByteView bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // ASCII runs are the common case for SQL text.
    if (bytes[at] < 0x80) {
      ++at;
      continue;
    }
    Step s = step(bytes, at);
    if (s.error) return std::unexpected(*s.error);
    at += s.length;
  }
  return {};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into the bits 0010, 000010 and 101100, which gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(ByteView bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  // A first guess at the size: one bad byte becomes three, so the output can be longer than the
  // input.
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    Step s = step(bytes, at);
    if (!s.error) {
      out.append(reinterpret_cast<const char*>(bytes.data() + at), s.length);
      at += s.length;
      continue;
    }
    out.append(replacement);
    // An incomplete sequence at the end is one maximal subpart: it runs to the end.
    at += s.error->error_len ? *s.error->error_len : bytes.size() - at;
  }
  return out;
}

}  // namespace quillpost::client
