// Writing to the standard streams where a failed write must not change the outcome.
#pragma once

#include <string_view>

namespace quillpost {

enum class OutputStream { Stdout, Stderr };

// "stdout" or "stderr".
std::string_view stream_name(OutputStream stream);

// Writes all of `text` to the stream's file descriptor, retrying partial and interrupted
// writes. Returns 0 on success, else the errno of the failed write.
int write_all(OutputStream stream, std::string_view text);

}  // namespace quillpost
