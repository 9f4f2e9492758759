// The capability flags this client asks for.
#pragma once

#include <cstdint>

#include "client/options/connection_options.hpp"

namespace quillpost::client {

// The flags this client asks for, given the options.
std::uint32_t client_capabilities(const ConnectionOptions& options);

}  // namespace quillpost::client
