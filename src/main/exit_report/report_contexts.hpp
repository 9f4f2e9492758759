// The context lines that start-up failures are reported under.
#pragma once

#include <string_view>

namespace quillpost {

inline constexpr std::string_view pool_creation_context =
    "failed to create a MySQL connection pool";
inline constexpr std::string_view socket_bind_context = "failed to bind a UDP socket";

}  // namespace quillpost
