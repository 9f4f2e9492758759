// ASCII case, for the words of the protocols and formats read here: bytes outside A to Z
// (and every byte of a multi-byte UTF-8 sequence) are left as they are.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillpost::client {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quillpost::client
