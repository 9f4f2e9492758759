// Writing the echo to standard output and messages to standard error.
#pragma once

#include <expected>
#include <string_view>

#include "main/exit_report/process_output.hpp"

namespace quillpost {

// Writes the pieces, in order, as one line-terminated record straight to the stream's file
// descriptor: the whole line has been handed to the system when this returns, which is
// what line buffering promises, and a failure is seen at once. Interrupted and partial
// writes are continued. When the stream goes to the journal, each of the record's lines
// starts with the priority's prefix, so that the journal files it at that priority and
// shows the text as it is; otherwise the priority changes nothing.
std::expected<void, OutputFailure> write_line(OutputStream stream, LogPriority priority,
                                              std::string_view first, std::string_view second = {});

}  // namespace quillpost
