// What `quillpost --help` prints: the command-line scanner's tests and the built program's
// tests expect the same text.
#pragma once

#include <string_view>

namespace quillpost::test {

inline constexpr std::string_view help_text =
    "Usage: quillpost [OPTIONS] --connection-string <CONNECTION_STRING>\n"
    "\n"
    "Options:\n"
    "  -p, --port <PORT>                            [default: 999]\n"
    "  -c, --connection-string <CONNECTION_STRING>  \n"
    "  -h, --help                                   Print help\n";

}  // namespace quillpost::test
