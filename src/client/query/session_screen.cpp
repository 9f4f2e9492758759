#include "client/query/session_screen.hpp"

#include <cstddef>

#include "client/common/ascii_case.hpp"

namespace quillpost::client {

namespace {

constexpr char escape = '\\';
constexpr std::size_t npos = std::string_view::npos;
// What a CALL may have changed: a procedure may run USE and SET ROLE.
constexpr ResetDepth call_depth = ResetDepth::Database | ResetDepth::Role;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool joins_after(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '$';
}

// Control characters and white space; also NUL, which the server may take for an end.
bool is_blank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

bool is_high(char c) {
  return static_cast<unsigned char>(c) > 0x7F;
}

// --- words as a literal or comment may hold them: escapes read as the server reads them ---

// Whether the byte before position `at` makes the word starting there part of an identifier.
bool joined_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const char before = text[at - 1];
  if (!is_ascii_letter(before) && before != '_' && before != '$') return false;
  // An escaped letter inside a literal may stand for a separator: '\n', '\t', '\r'.
  return !(at >= 2 && text[at - 2] == escape);
}

// The end of `word` when the text spells it from `at` (backslashes between its letters
// skipped), else npos.
std::size_t match_end(std::string_view text, std::size_t at, std::string_view word) {
  std::size_t pos = at;
  for (std::size_t letter = 0; letter < word.size(); ++letter) {
    if (letter > 0) {
      while (pos < text.size() && text[pos] == escape) ++pos;
    }
    if (pos >= text.size() || ascii_lower(text[pos]) != word[letter]) return npos;
    ++pos;
  }
  return pos;
}

// Whether `word` (lower case) stands at `at` as a word of its own.
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (ascii_lower(text[at]) != word.front() || joined_before(text, at)) return false;
  const std::size_t end = match_end(text, at, word);
  return end != npos && (end == text.size() || !joins_after(text[end]));
}

// Whether the word DEFAULT comes right before `at`, white space between.
bool default_before(std::string_view text, std::size_t at) {
  std::size_t pos = at;
  while (pos > 0 && is_blank(text[pos - 1])) --pos;
  constexpr std::string_view word = "default";
  if (pos < word.size()) return false;
  const std::size_t start = pos - word.size();
  return ascii_equal_ignoring_case(text.substr(start, word.size()), word) &&
         !joined_before(text, start);
}

// What ROLE and CALL, counted as words anywhere, ask for in text[from, to).
ResetDepth words_in(std::string_view text, std::size_t from, std::size_t to) {
  const std::string_view region = text.substr(0, to);
  ResetDepth depth = ResetDepth::Session;
  for (std::size_t at = from; at < to; ++at) {
    if (word_at(region, at, "role")) {
      depth = depth | ResetDepth::Role;
      if (default_before(region, at)) depth = depth | ResetDepth::DefaultRole;
    } else if (word_at(region, at, "call")) {
      depth = depth | call_depth;
    }
  }
  return depth;
}

// USE anywhere: COM_RESET_CONNECTION keeps the database, and a USE is cheap to undo.
ResetDepth use_anywhere(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (word_at(text, at, "use")) return ResetDepth::Database;
  }
  return ResetDepth::Session;
}

// --- the statement itself ---

// One pass over the text, statement words by their place, literal and comment text by
// the words it holds.
class StatementScan {
 public:
  explicit StatementScan(std::string_view text) : text_(text) {}

  ResetDepth run() {
    while (pos_ < text_.size()) step();
    settle_role(true);
    return depth_;
  }

  // Whether a literal ends in another place when backslashes are not escapes.
  bool escapes_matter() const { return escapes_matter_; }

 private:
  enum class Last { Other, Set, Default };

  void step() {
    const char c = text_[pos_];
    if (is_blank(c) || is_high(c)) {
      ++pos_;
    } else if (c == '\'' || c == '"') {
      settle_role(true);
      literal(c);
    } else if (c == '`') {
      settle_role(true);
      quoted_name();
    } else if (c == '#') {
      line_comment();
    } else if (c == '-' && next_is('-') &&
               (pos_ + 2 >= text_.size() || is_blank(text_[pos_ + 2]))) {
      line_comment();
    } else if (c == '/' && next_is('*')) {
      block_comment();
    } else if (c == '*' && next_is('/') && in_version_comment_) {
      // The end of a version comment, whose text was read as statement text.
      in_version_comment_ = false;
      pos_ += 2;
    } else if (joins_after(c)) {
      word();
    } else {
      // An assignment after SET ROLE makes ROLE a column (UPDATE t SET role = 'x').
      settle_role(c != '=' && c != ':');
      last_ = Last::Other;
      ++pos_;
    }
  }

  bool next_is(char c) const { return pos_ + 1 < text_.size() && text_[pos_ + 1] == c; }

  // ROLE after SET chooses a role unless an assignment follows; `chooses` says what the
  // next token shows.
  void settle_role(bool chooses) {
    if (role_pending_ && chooses) depth_ = depth_ | ResetDepth::Role;
    role_pending_ = false;
  }

  void word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && joins_after(text_[pos_])) ++pos_;
    const std::string_view token = text_.substr(start, pos_ - start);
    // t.call and @call are names, not statements.
    const bool named = start > 0 && (text_[start - 1] == '.' || text_[start - 1] == '@');
    settle_role(true);
    Last last = Last::Other;
    if (ascii_equal_ignoring_case(token, "set")) {
      last = Last::Set;
    } else if (ascii_equal_ignoring_case(token, "default")) {
      last = Last::Default;
    } else if (!named && ascii_equal_ignoring_case(token, "call")) {
      depth_ = depth_ | call_depth;
    } else if (!named && ascii_equal_ignoring_case(token, "role")) {
      if (last_ == Last::Set) role_pending_ = true;
      if (last_ == Last::Default) depth_ = depth_ | ResetDepth::Role | ResetDepth::DefaultRole;
    }
    last_ = last;
  }

  // A string literal, from its opening quote; its text counts by the words it holds.
  void literal(char quote) {
    const std::size_t start = ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == escape) {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == quote) escapes_matter_ = true;
        pos_ += 2;
      } else if (c == quote && next_is(quote)) {
        pos_ += 2;
      } else if (c == quote) {
        break;
      } else {
        ++pos_;
      }
    }
    const std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
    depth_ = depth_ | words_in(text_, start, end);
    pos_ = end + 1;
    last_ = Last::Other;
  }

  // A quoted name: never a statement word, whatever it spells.
  void quoted_name() {
    ++pos_;
    while (pos_ < text_.size()) {
      if (text_[pos_] == '`' && next_is('`')) {
        pos_ += 2;
      } else if (text_[pos_] == '`') {
        break;
      } else {
        ++pos_;
      }
    }
    ++pos_;
    last_ = Last::Other;
  }

  void line_comment() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    depth_ = depth_ | words_in(text_, start, pos_);
  }

  // /*! and /*M! hold statement text the server runs; any other comment counts by its words.
  void block_comment() {
    std::size_t marker = pos_ + 2;
    if (marker < text_.size() && (text_[marker] == 'M' || text_[marker] == 'm') &&
        marker + 1 < text_.size() && text_[marker + 1] == '!') {
      ++marker;
    }
    if (marker < text_.size() && text_[marker] == '!') {
      pos_ = marker + 1;
      // The version the server compares with its own.
      while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
      in_version_comment_ = true;
      return;
    }
    const std::size_t start = pos_;
    const std::size_t close = text_.find("*/", pos_ + 2);
    pos_ = close == npos ? text_.size() : close + 2;
    depth_ = depth_ | words_in(text_, start, pos_);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  ResetDepth depth_ = ResetDepth::Session;
  Last last_ = Last::Other;
  bool role_pending_ = false;
  bool in_version_comment_ = false;
  bool escapes_matter_ = false;
};

}  // namespace

ResetDepth reset_depth_for(std::string_view text) {
  StatementScan scan(text);
  const ResetDepth statements = scan.run();
  // Where the literals end is in doubt, so is what is statement text: every word counts.
  const ResetDepth roles_and_calls =
      scan.escapes_matter() ? statements | words_in(text, 0, text.size()) : statements;
  return roles_and_calls | use_anywhere(text);
}

}  // namespace quillpost::client
