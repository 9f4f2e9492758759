// Character classes of the URL Standard (and the Infra Standard it builds on).
//
// The parser walks UTF-8 bytes; every class it asks about is ASCII, and any byte of a
// multi-byte sequence is simply outside all of them.
#pragma once

#include <string_view>

#include "client/common/ascii_case.hpp"

namespace quillpost::client::url {

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_alphanumeric(char c) {
  return is_ascii_digit(c) || is_ascii_alpha(c);
}
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_c0_control(char c) {
  return static_cast<unsigned char>(c) <= 0x1F;
}
constexpr bool is_c0_control_or_space(char c) {
  return is_c0_control(c) || c == ' ';
}
constexpr bool is_ascii_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}
using client::ascii_lower;

// Value of an ASCII hex digit; the caller has checked it is one.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "A forbidden host code point is U+0000 NULL, U+0009 TAB, U+000A LF, U+000D CR, U+0020 SPACE,
// U+0023 (#), U+002F (/), U+003A (:), U+003C (<), U+003E (>), U+003F (?), U+0040 (@),
// U+005B ([), U+005C (\), U+005D (]), U+005E (^), or U+007C (|)."
constexpr bool is_forbidden_host_code_point(char c) {
  constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return forbidden.find(c) != std::string_view::npos;
}

// "A forbidden domain code point is a forbidden host code point, a C0 control, U+0025 (%)
// or U+007F DELETE."
constexpr bool is_forbidden_domain_code_point(char c) {
  return is_forbidden_host_code_point(c) || is_c0_control(c) || c == '%' || c == '\x7F';
}

constexpr bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace quillpost::client::url
