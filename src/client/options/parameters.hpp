// The query parameters of a connection string: their value syntaxes and the field each sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/error/client_error.hpp"
#include "client/options/connection_options.hpp"

namespace quillpost::client::options {

// An optional single "+" and one or more ASCII digits, fitting in `bits` (16, 32 or 64).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned bits);

// Exactly "true" or "false".
std::optional<bool> parse_boolean(std::string_view text);

// The host parser of a special URL applied to a connection-string host; nullopt when it
// refuses the text.
std::optional<Host> parse_special_host(std::string_view text);

// Sets the field that `name` names from `value` (both already decoded). Fails with the
// invalid-value or unknown-parameter text.
Result<void> apply_parameter(ConnectionOptions& options, const std::string& name,
                             const std::string& value);

}  // namespace quillpost::client::options
