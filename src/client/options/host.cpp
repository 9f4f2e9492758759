/*
 * Gives a Host back as text and tells whether it is a loopback address. Both public functions test
 * the variant's alternatives in one order, name, IPv4, then IPv6 as the remaining case, so another
 * alternative added to Host would make std::get throw here. The text is built from the stored
 * value alone, with no name lookup.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "client/options/connection_options.hpp"

namespace quillpost::client {

namespace {

std::string ipv4_text(const std::array<std::uint8_t, 4>& octets) {
  std::string text;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) text.push_back('.');
    text += std::to_string(octets[i]);
  }
  return text;
}

// Zero digits are skipped until one has been written, and shift 0 writes its digit regardless, so
// 0x0db8 gives "db8" and 0 gives "0" rather than nothing.
void append_hex(std::string& text, std::uint16_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (value >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      text.push_back(digits[digit]);
      started = true;
    }
  }
}

// The recommended text form of RFC 5952: lower-case hex without leading zeros, the longest
// run of two or more zero groups (the first of equal runs) as "::", and an IPv4-mapped
// address with its last 32 bits in dotted decimal.
std::string ipv6_text(const std::array<std::uint8_t, 16>& octets) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = static_cast<std::uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]);

  bool mapped = groups[5] == 0xFFFF;
  for (std::size_t i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped) return "::ffff:" + ipv4_text({octets[12], octets[13], octets[14], octets[15]});

  std::size_t best_start = 0, best_length = 0;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < groups.size() && groups[i] == 0) ++i;
    // The strict comparison keeps an earlier run in place when a later one is equally long.
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }
  if (best_length < 2) best_length = 0;

  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (best_length > 0 && i == best_start) {
      text += "::";
      // With 2001:db8:0:0:0:0:0:1 the run starts at 2 and is 5 long: i becomes 6 and the loop's
      // own increment moves on to group 7, giving "2001:db8::1".
      i += best_length - 1;
      continue;
    }
    // The "::" already ends in a colon, so a separator is added only after a group.
    if (!text.empty() && text.back() != ':') text.push_back(':');
    append_hex(text, groups[i]);
  }
  return text;
}

}  // namespace

std::string host_text(const Host& host) {
  if (const auto* name = std::get_if<std::string>(&host)) return *name;
  if (const auto* v4 = std::get_if<Ipv4Address>(&host)) return ipv4_text(v4->octets);
  return ipv6_text(std::get<Ipv6Address>(host).octets);
}

bool is_loopback(const Host& host) {
  if (const auto* name = std::get_if<std::string>(&host)) return *name == "localhost";
  if (const auto* v4 = std::get_if<Ipv4Address>(&host)) return v4->octets[0] == 127;
  static constexpr Ipv6Address ipv6_loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  return std::get<Ipv6Address>(host) == ipv6_loopback;
}

}  // namespace quillpost::client
