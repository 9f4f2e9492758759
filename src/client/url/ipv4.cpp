#include "client/url/ipv4.hpp"

#include <vector>

#include "client/url/code_points.hpp"

namespace quillpost::client::url {

namespace {

// Any part above this is out of range whatever its position, so larger numbers need not be
// held exactly.
constexpr std::uint64_t saturated = std::uint64_t{1} << 33;

// "Strictly split" on ".": empty items are kept.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

bool is_radix_digit(char c, int radix) {
  switch (radix) {
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return is_ascii_digit(c);
    default:
      return is_ascii_hex_digit(c);
  }
}

// The "IPv4 number parser". Values are capped at `saturated`; the validation-error flag it
// also returns changes nothing here, so it is dropped.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // "If input is the empty string, then return failure."
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "If input contains at least two code points and the first two code points are either
  // "0X" or "0x", then ... set R to 16."
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // "Otherwise, if input contains at least two code points and the first code point is
    // U+0030 (0), then ... set R to 8."
    input.remove_prefix(1);
    radix = 8;
  }
  // "If input is the empty string, then return (0, true)."
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    if (!is_radix_digit(c, radix)) return std::nullopt;
    if (value < saturated) value = value * radix + hex_value(c);
  }
  return value < saturated ? value : saturated;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  // "If the last item in parts is the empty string ... If parts's size is greater than 1,
  // then remove the last item from parts."
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // "If parts's size is greater than 4, IPv4-too-many-parts validation error, return
  // failure."
  if (parts.size() > 4) return std::nullopt;

  std::uint64_t numbers[4] = {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto number = parse_ipv4_number(parts[i]);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  const std::size_t count = parts.size();
  // "If any but the last item in numbers is greater than 255, then return failure."
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // "If the last item in numbers is greater than or equal to 256^(5 − numbers's size),
  // then return failure."
  const std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;

  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  // "If the last item in parts is the empty string, then: if parts's size is 1, return
  // false; remove the last item from parts."
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // "If last is non-empty and contains only ASCII digits, then return true."
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // "If parsing last as an IPv4 number does not return failure, then return true."
  return parse_ipv4_number(last).has_value();
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

}  // namespace quillpost::client::url
