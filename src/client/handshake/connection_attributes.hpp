// The connection attributes sent with the login.
#pragma once

#include <string_view>

#include "client/common/bytes.hpp"

namespace quillpost::client {

// The six connection attributes, encoded with their total length in front.
Bytes encode_connection_attributes();
// Records the program's first argument for the "program_name" attribute.
void set_program_name(std::string_view first_argument);

}  // namespace quillpost::client
