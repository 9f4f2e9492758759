/*
 * Converts between text, hex digits and byte buffers; each function returns a new buffer or string
 * and leaves its input untouched.
 */
#include "support/test_bytes.hpp"

#include <algorithm>
#include <cstdint>

namespace quillpost::test {

Bytes bytes_of(std::string_view text) {
  ByteView view = client::as_bytes(text);
  return Bytes(view.begin(), view.end());
}

// Pairs digits through high, which is -1 while no first digit is waiting: for "4a" it holds 4,
// then 4 << 4 | 10 gives 0x4A. A space may even split a pair, and a last digit without a partner
// adds nothing.
Bytes from_hex(std::string_view hex) {
  auto digit = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    // Whatever is not 0-9 or a-f is taken as A-F, so callers must pass only hex digits and spaces.
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  Bytes out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
      high = -1;
    }
  }
  return out;
}

// Appends with resize and copy: GCC 12 reports false overflows for vector::insert after a
// push_back on a vector whose size it has worked out.
Bytes concat(std::initializer_list<ByteView> pieces) {
  Bytes out;
  for (ByteView piece : pieces) {
    const std::size_t old_size = out.size();
    out.resize(old_size + piece.size());
    std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(old_size));
  }
  return out;
}

std::string hex(ByteView bytes, std::string_view separator) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace quillpost::test
