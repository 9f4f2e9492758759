// Strict UTF-8 (RFC 3629) checking and lossy decoding.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/bytes.hpp"

namespace quillpost::client {

// The text of a Utf8Error held in place: the relay reports bad datagrams from its receive
// path, which allocates nothing.
class Utf8ErrorText {
 public:
  std::string_view view() const { return {chars_.data(), size_}; }

 private:
  friend struct Utf8Error;
  void append(std::string_view piece);
  void append(std::size_t number);

  // The longer form with a 20-digit index fits with room to spare.
  std::array<char, 96> chars_{};
  std::size_t size_ = 0;
};

// Where and how a byte sequence stops being valid UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;           // index of the first bad byte
  std::optional<std::size_t> error_len;  // 1 to 3 for an ill-formed sequence; nullopt when the
                                         // data ends inside a sequence valid so far

  // "invalid utf-8 sequence of {N} bytes from index {I}" or
  // "incomplete utf-8 byte sequence from index {I}"
  Utf8ErrorText text_in_place() const;
  std::string text() const { return std::string(text_in_place().view()); }
};

// Fails at the first byte sequence that is not valid UTF-8.
std::expected<void, Utf8Error> check_utf8(ByteView bytes);

inline bool is_valid_utf8(ByteView bytes) {
  return check_utf8(bytes).has_value();
}

// Appends the UTF-8 encoding of one code point (a scalar value).
void append_utf8(std::string& out, char32_t code_point);

// Decodes as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::string utf8_lossy(ByteView bytes);
inline std::string utf8_lossy(std::string_view text) {
  return utf8_lossy(as_bytes(text));
}

}  // namespace quillpost::client
