#include "main/command_line/password_scrub.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace quillpost {

namespace {

constexpr std::string_view password_parameter = "password";

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Percent-decoding as the URL Standard does it: a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto high = hex_value(text[i + 1]);
      const auto low = hex_value(text[i + 2]);
      if (high && low) {
        out.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The URL parser drops these wherever they occur.
bool is_dropped(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

bool is_scheme_character(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The authority: after a valid scheme, its ":" and "//", up to the first "/", "?" or "#". As
// the URL parser does, leading controls and spaces are skipped and tabs and newlines ignored,
// so that every string the parser would read a password from is covered.
std::optional<Span> find_authority(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ') ++at;
  bool first = true;
  for (; at < text.size() && text[at] != ':'; ++at) {
    if (is_dropped(text[at])) continue;
    if (!is_scheme_character(text[at], first)) return std::nullopt;
    first = false;
  }
  if (first || at == text.size()) return std::nullopt;
  ++at;
  int slashes = 0;
  while (slashes < 2) {
    if (at == text.size()) return std::nullopt;
    if (!is_dropped(text[at])) {
      if (text[at] != '/') return std::nullopt;
      ++slashes;
    }
    ++at;
  }
  const std::size_t end = std::min(text.find_first_of("/?#", at), text.size());
  return Span{at, end};
}

// The password of the user info: the part before the authority's last "@", after its first ":".
std::optional<ByteRange> user_info_password(std::string_view text, Span authority) {
  const std::string_view inside = text.substr(authority.start, authority.end - authority.start);
  const std::size_t at_sign = inside.rfind('@');
  if (at_sign == std::string_view::npos) return std::nullopt;
  const std::size_t colon = inside.substr(0, at_sign).find(':');
  if (colon == std::string_view::npos || colon + 1 == at_sign) return std::nullopt;
  return ByteRange{authority.start + colon + 1, at_sign - colon - 1};
}

// The query runs from the first "?" at or after `from` up to the next "#"; its pairs are
// separated by "&".
void add_query_passwords(std::string_view text, std::size_t from, std::vector<ByteRange>& ranges) {
  const std::size_t fragment = std::min(text.find('#', from), text.size());
  const std::size_t question = text.find('?', from);
  if (question == std::string_view::npos || question > fragment) return;

  std::size_t pair_start = question + 1;
  while (pair_start <= fragment) {
    const std::size_t pair_end = std::min(text.find('&', pair_start), fragment);
    const std::string_view pair = text.substr(pair_start, pair_end - pair_start);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && equals + 1 < pair.size() &&
        percent_decode(pair.substr(0, equals)) == password_parameter) {
      ranges.push_back(ByteRange{pair_start + equals + 1, pair.size() - equals - 1});
    }
    pair_start = pair_end + 1;
  }
}

}  // namespace

std::vector<ByteRange> password_ranges(std::string_view connection_string) {
  std::vector<ByteRange> ranges;
  std::size_t query_search_from = 0;
  if (const auto authority = find_authority(connection_string)) {
    if (auto range = user_info_password(connection_string, *authority)) ranges.push_back(*range);
    query_search_from = authority->end;
  }
  add_query_passwords(connection_string, query_search_from, ranges);
  return ranges;
}

void mask_passwords(std::span<char> connection_string) {
  const std::string_view text(connection_string.data(), connection_string.size());
  for (const ByteRange& range : password_ranges(text)) {
    std::memset(connection_string.data() + range.offset, password_mask, range.length);
  }
}

void scrub_password_arguments(int argc, char** argv, const ValueLocation& connection_string_at) {
  if (argv == nullptr || argc < 0 ||
      connection_string_at.argument >= static_cast<std::size_t>(argc))
    return;
  char* argument = argv[connection_string_at.argument];
  if (argument == nullptr) return;
  const std::size_t size = std::strlen(argument);
  if (connection_string_at.offset > size ||
      connection_string_at.length > size - connection_string_at.offset)
    return;
  mask_passwords(
      std::span<char>(argument + connection_string_at.offset, connection_string_at.length));
}

}  // namespace quillpost
