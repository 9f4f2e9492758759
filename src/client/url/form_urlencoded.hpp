// The application/x-www-form-urlencoded parser.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillpost::client::url {

using NameValue = std::pair<std::string, std::string>;

// Splits on "&", skips empty pairs, splits each at its first "=", reads "+" as a space,
// percent-decodes, and decodes the bytes as UTF-8 with U+FFFD for invalid sequences.
// Pairs come out in input order, duplicates included.
std::vector<NameValue> parse_form_urlencoded(std::string_view input);

}  // namespace quillpost::client::url
