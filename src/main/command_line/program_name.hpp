// The program name shown in usage lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillpost {

inline constexpr std::string_view fallback_program_name = "quillpost";

// The last component of the path the program was started by (its first argument). Falls back
// to "quillpost" when there is no first argument, the path has no last component (empty, "/",
// ".", or ending in ".."), or that component is not valid UTF-8.
std::string program_name(std::optional<std::string_view> first_argument);

}  // namespace quillpost
