// Domain to ASCII: UTS #46 processing of a domain, through ICU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillpost::client::url {

// The URL Standard's "domain to ASCII" with beStrict false. `domain` is UTF-8. Returns
// nullopt on failure (including an empty result).
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace quillpost::client::url
