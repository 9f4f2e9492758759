/*
 * Passes the newline as a third piece, so a record is completed without building a joined string.
 */
#include "main/output.hpp"

namespace quillpost {

std::expected<void, OutputFailure> write_line(OutputStream stream, LogPriority priority,
                                              std::string_view first, std::string_view second) {
  return write_to_stream(stream, priority, {first, second, "\n"});
}

}  // namespace quillpost
