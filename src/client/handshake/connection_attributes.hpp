// The connection attributes sent with the login.
#pragma once

#include <string_view>

#include "client/common/bytes.hpp"

namespace quillpost::client {

// The six connection attributes, encoded with their total length in front. `program_name` is
// the program's first command-line argument (empty when there is none); invalid UTF-8 in it
// is replaced by U+FFFD.
Bytes encode_connection_attributes(std::string_view program_name);

}  // namespace quillpost::client
