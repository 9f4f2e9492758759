// Writing the echo to standard output and messages to standard error.
#pragma once

#include <expected>
#include <string_view>

#include "main/exit_report/process_output.hpp"

namespace quillpost {

// Writes the pieces, in order, as one line-terminated record straight to the stream's file
// descriptor: the whole line has been handed to the system when this returns, which is
// what line buffering promises, and a failure is seen at once. Interrupted and partial
// writes are continued.
std::expected<void, OutputFailure> write_line(OutputStream stream, std::string_view first,
                                              std::string_view second = {});

}  // namespace quillpost
