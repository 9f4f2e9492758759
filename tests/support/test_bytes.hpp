// Byte buffers written the way a test reads best: as text, as hex, or as pieces in a row.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "client/common/bytes.hpp"

namespace quillpost::test {

using client::Bytes;
using client::ByteView;

// The bytes of a text, for payloads written as strings.
Bytes bytes_of(std::string_view text);

// Two hex digits per byte; spaces are ignored so that long captures can be grouped by field.
// Packets captured from a real server are kept this way, which reads closer to a capture than
// a brace list of a hundred bytes.
Bytes from_hex(std::string_view hex);

// The pieces one after another, for packets written field by field.
Bytes concat(std::initializer_list<ByteView> pieces);

// Two lowercase hex digits per byte with `separator` between them: "03 53 45 4c".
std::string hex(ByteView bytes, std::string_view separator = " ");

}  // namespace quillpost::test
