#include "client/url/ipv6.hpp"

#include <utility>

#include "client/url/code_points.hpp"

namespace quillpost::client::url {

std::optional<Ipv6Pieces> parse_ipv6(std::string_view input) {
  Ipv6Pieces address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto c = [&]() -> int {
    return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : -1;
  };
  const auto remaining_starts_with = [&](char x) {
    return pointer + 1 < input.size() && input[pointer + 1] == x;
  };

  // "If c is U+003A (:), then: if remaining does not start with U+003A (:), IPv6-invalid-
  // compression validation error, return failure; increase pointer by 2; increase
  // pieceIndex by 1 and then set compress to pieceIndex."
  if (c() == ':') {
    if (!remaining_starts_with(':')) return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }

  while (c() != -1) {
    // "If pieceIndex is 8, IPv6-too-many-pieces validation error, return failure."
    if (piece_index == 8) return std::nullopt;
    // "If c is U+003A (:), then: if compress is non-null, IPv6-multiple-compression
    // validation error, return failure."
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    // "Let value and length be 0. While length is less than 4 and c is an ASCII hex digit,
    // set value to value × 0x10 + c interpreted as hexadecimal number, and increase pointer
    // and length by 1."
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && c() != -1 && is_ascii_hex_digit(static_cast<char>(c()))) {
      value = value * 0x10 + hex_value(static_cast<char>(c()));
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (c() == -1 || !is_ascii_digit(static_cast<char>(c()))) return std::nullopt;
        while (c() != -1 && is_ascii_digit(static_cast<char>(c()))) {
          const std::uint32_t number = static_cast<std::uint32_t>(c() - '0');
          // A leading zero is not allowed ("IPv4-in-IPv6-invalid-code-point").
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      // "Otherwise, if c is U+003A (:): increase pointer by 1; if c is the EOF code point,
      // IPv6-invalid-code-point validation error, return failure."
      ++pointer;
      if (c() == -1) return std::nullopt;
    } else if (c() != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }

  if (compress) {
    // "Let swaps be pieceIndex − compress. Set pieceIndex to 7. While pieceIndex is not 0
    // and swaps is greater than 0, swap address[pieceIndex] with address[compress + swaps −
    // 1], and then decrease both pieceIndex and swaps by 1."
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // "Otherwise, if compress is null and pieceIndex is not 8, IPv6-too-few-pieces
    // validation error, return failure."
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Pieces& address) {
  // "Let compress be an index to the first IPv6 piece in the first longest sequences of
  // address's IPv6 pieces that are 0", only when that sequence is longer than one piece.
  std::optional<std::size_t> compress;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }

  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // Lower-case hex without leading zeros.
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(hex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace quillpost::client::url
