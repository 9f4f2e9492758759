/*
 * Reads a port in two steps: parse_i64 accepts a signed 64-bit integer, then parse_port checks it
 * against the 16-bit range. Text that fails the first step gets one of the fixed reasons. A number
 * that fails the second is quoted in its error, which is why the wide value is kept until then.
 */
#include "main/command_line/port_value.hpp"

#include <limits>

namespace quillpost {

namespace {

constexpr std::string_view empty_reason = "cannot parse integer from empty string";
constexpr std::string_view invalid_digit_reason = "invalid digit found in string";
constexpr std::string_view too_large_reason = "number too large to fit in target type";
constexpr std::string_view too_small_reason = "number too small to fit in target type";
constexpr std::string_view range_text = " is not in 0..=65535";

constexpr std::int64_t max_port = std::numeric_limits<std::uint16_t>::max();

// Digits are read left to right, so whichever of a bad digit and an overflow comes first is
// the one reported.
std::expected<std::int64_t, std::string_view> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(empty_reason);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    // A lone sign is reported as a bad digit, not as empty text.
    if (text.size() == 1) return std::unexpected(invalid_digit_reason);
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(invalid_digit_reason);
    const int digit = c - '0';
    if (negative) {
      // Negative values are built downwards because the minimum has no positive counterpart.
      // Division truncates towards zero: after -922337203685477580, digit 8 still fits and 9 is
      // refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return std::unexpected(too_small_reason);
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return std::unexpected(too_large_reason);
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  auto value = parse_i64(text);
  if (!value) return std::unexpected(std::string(value.error()));
  // "70000" gets this far and is refused here, while "-0" passes as 0.
  if (*value < 0 || *value > max_port) {
    return std::unexpected(std::to_string(*value) + std::string(range_text));
  }
  return static_cast<std::uint16_t>(*value);
}

}  // namespace quillpost
