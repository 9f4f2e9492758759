// Removal of terminal control sequences from text meant for a stream without colour.
#pragma once

#include <string>
#include <string_view>

namespace quillpost {

// Removes every escape sequence a terminal would act on (ESC and 8-bit C1 introduced CSI, OSC,
// DCS, SOS, PM, APC and two-byte escapes), and every other control character except tab,
// newline, form feed and carriage return. Text the user typed is echoed in error messages, so
// it must not be able to drive the terminal when colour is off. UTF-8 stays valid: cuts fall
// only on character boundaries.
std::string strip_terminal_escapes(std::string_view text);

}  // namespace quillpost
