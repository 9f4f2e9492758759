/*
 * Checks every character before std::from_chars converts the text, so trailing characters give
 * nullopt instead of a partly read number.
 */
#include "client/setup/max_allowed_packet.hpp"

#include <charconv>

namespace quillpost::client {

std::optional<std::uint64_t> parse_max_allowed_packet(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto significant = text.find_first_not_of('0');
  if (significant == std::string_view::npos) return std::nullopt;  // zero
  text.remove_prefix(significant);
  std::uint64_t value = 0;
  // Only overflow can still fail here: 18446744073709551616 is one too large and gives nullopt.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quillpost::client
