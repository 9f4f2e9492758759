// Text fields shared by HandshakeResponse41 and COM_CHANGE_USER.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/bytes.hpp"

namespace quillpost::client {

// A single length byte caps the authentication data.
inline constexpr std::size_t max_length_prefixed_auth_data = 255;

inline std::string_view optional_text(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view{};
}

// The text up to (not including) its first NUL, then a NUL: the server reads up to the
// first NUL, so anything after it could never arrive intact.
inline void append_null_terminated(Bytes& out, std::string_view text) {
  append_bytes(out, as_bytes(text.substr(0, text.find('\0'))));
  out.push_back(0);
}

// With CLIENT_SECURE_CONNECTION: one length byte and at most 255 bytes of data.
// Without it the data is NUL-terminated, so it ends at its first NUL.
inline void append_auth_data(Bytes& out, ByteView data, bool secure_connection) {
  if (secure_connection) {
    ByteView sent = data.first(std::min(data.size(), max_length_prefixed_auth_data));
    out.push_back(static_cast<std::uint8_t>(sent.size()));
    append_bytes(out, sent);
  } else {
    append_null_terminated(out, as_text(data));
  }
}

}  // namespace quillpost::client
