// The two readings of the server's version text. Both follow a regular expression exactly,
// matched by hand: the expressions are anchored, each group is a bounded run of ASCII
// digits, and a shorter run never lets a match succeed where the greedy one failed (the
// character after each run must be a non-digit), so no backtracking is needed.
#include "client/handshake/version.hpp"

#include <cstddef>

namespace quillpost::client {

namespace {

constexpr std::size_t max_major_digits = 2;
constexpr std::size_t max_minor_digits = 2;
constexpr std::size_t max_patch_digits = 3;

// Matches the start of the version text, one piece at a time.
class VersionCursor {
 public:
  explicit VersionCursor(std::string_view text) : text_(text) {}

  // \d{1,max}, greedy, read as a decimal number.
  std::optional<std::uint16_t> digits(std::size_t max) {
    std::uint16_t value = 0;
    std::size_t count = 0;
    while (count < max && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = static_cast<std::uint16_t>(value * 10 + (text_[pos_] - '0'));
      ++pos_;
      ++count;
    }
    if (count == 0) return std::nullopt;
    return value;
  }

  bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  // An unescaped "." of the expression: any one character except a line feed. The text is
  // UTF-8, so a character may span several bytes.
  bool any_character() {
    if (pos_ >= text_.size() || text_[pos_] == '\n') return false;
    pos_ += utf8_sequence_length(static_cast<unsigned char>(text_[pos_]));
    if (pos_ > text_.size()) pos_ = text_.size();
    return true;
  }

 private:
  static std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// (\d{1,2})\.(\d{1,2})\.(\d{1,3})
std::optional<ServerVersion> read_triple(VersionCursor& cursor) {
  auto major = cursor.digits(max_major_digits);
  if (!major || !cursor.literal(".")) return std::nullopt;
  auto minor = cursor.digits(max_minor_digits);
  if (!minor || !cursor.literal(".")) return std::nullopt;
  auto patch = cursor.digits(max_patch_digits);
  if (!patch) return std::nullopt;
  return ServerVersion{*major, *minor, *patch};
}

}  // namespace

// ^(\d{1,2})\.(\d{1,2})\.(\d{1,3})(.*) -- the trailing group accepts anything, even nothing.
std::optional<ServerVersion> parse_mysql_version(std::string_view text) {
  VersionCursor cursor(text);
  return read_triple(cursor);
}

// ^5.5.5-(\d{1,2})\.(\d{1,2})\.(\d{1,3})-MariaDB -- the dots of the prefix are unescaped
// and so match any character, as MariaDB's announced compatibility prefix always has them.
std::optional<ServerVersion> parse_mariadb_version(std::string_view text) {
  VersionCursor cursor(text);
  if (!cursor.literal("5") || !cursor.any_character() || !cursor.literal("5") ||
      !cursor.any_character() || !cursor.literal("5-"))
    return std::nullopt;
  auto version = read_triple(cursor);
  if (!version || !cursor.literal("-MariaDB")) return std::nullopt;
  return version;
}

std::uint8_t collation_for(const std::optional<ServerVersion>& server_version) {
  constexpr ServerVersion first_with_utf8mb4{5, 5, 3};
  if (server_version && *server_version >= first_with_utf8mb4) return collation_utf8mb4_general_ci;
  return collation_utf8_general_ci;
}

}  // namespace quillpost::client
