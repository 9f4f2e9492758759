// Packets captured from a real server are kept as hex text, which reads closer to a capture
// than a brace list of a hundred bytes.
#pragma once

#include <initializer_list>
#include <string_view>

#include "client/common/bytes.hpp"

namespace quillpost::client::testing {

// Two hex digits per byte; spaces are ignored so long captures can be grouped by field.
inline Bytes from_hex(std::string_view hex) {
  auto digit = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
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

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The pieces one after another, for packets written field by field.
inline Bytes concat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace quillpost::client::testing
