// Writing to the standard streams where a failed write must not change the outcome.
#pragma once

#include <expected>
#include <string_view>

namespace quillpost {

enum class OutputStream { Stdout, Stderr };

// "stdout" or "stderr".
std::string_view stream_name(OutputStream stream);

// A failed write: which stream and the errno.
struct OutputFailure {
  OutputStream stream;
  int error_number;
};

// Writes all of `text` to the stream's file descriptor, retrying partial and interrupted
// writes.
std::expected<void, OutputFailure> write_to_stream(OutputStream stream, std::string_view text);

}  // namespace quillpost
