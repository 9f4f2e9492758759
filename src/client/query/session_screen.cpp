#include "client/query/session_screen.hpp"

#include <array>
#include <cstddef>

namespace quillpost::client {

namespace {

constexpr char escape = '\\';

struct ScreenedWord {
  std::string_view word;  // lower case
  ResetDepth depth;
};
constexpr std::array<ScreenedWord, 3> screened_words = {{
    {"use", ResetDepth::Login},
    {"role", ResetDepth::Connection},
    {"call", ResetDepth::Connection},
}};

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the byte before position `at` makes the word starting there part of an identifier.
bool joined_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const char before = text[at - 1];
  if (!is_ascii_letter(before) && before != '_' && before != '$') return false;
  // An escaped letter inside a literal may stand for a separator: '\n', '\t', '\r'.
  return !(at >= 2 && text[at - 2] == escape);
}

bool joins_after(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '$';
}

// The end of `word` when the text spells it from `at` (backslashes between its letters
// skipped), else npos.
std::size_t match_end(std::string_view text, std::size_t at, std::string_view word) {
  std::size_t pos = at;
  for (std::size_t letter = 0; letter < word.size(); ++letter) {
    if (letter > 0) {
      while (pos < text.size() && text[pos] == escape) ++pos;
    }
    if (pos >= text.size() || to_lower(text[pos]) != word[letter]) return std::string_view::npos;
    ++pos;
  }
  return pos;
}

}  // namespace

ResetDepth reset_depth_for(std::string_view text) {
  ResetDepth depth = ResetDepth::Session;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char first = to_lower(text[at]);
    for (const ScreenedWord& screened : screened_words) {
      if (first != screened.word.front() || screened.depth <= depth || joined_before(text, at))
        continue;
      const std::size_t end = match_end(text, at, screened.word);
      if (end == std::string_view::npos) continue;
      if (end == text.size() || !joins_after(text[end])) depth = screened.depth;
    }
    if (depth == ResetDepth::Connection) break;
  }
  return depth;
}

}  // namespace quillpost::client
