// Writing to the standard streams, with the journal's priority prefix where they go to it.
#pragma once

#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

namespace quillpost {

enum class OutputStream { Stdout, Stderr };

// The syslog priority a line is logged at when its stream goes to the journal.
enum class LogPriority {
  Error,    // the relay ends on it
  Warning,  // a datagram that did not run, or a condition that loses datagrams
  Info,     // the echo
};

// "stdout" or "stderr".
std::string_view stream_name(OutputStream stream);

// "<3>", "<4>" or "<6>": how a line names its priority to the journal.
std::string_view priority_prefix(LogPriority priority);

// A failed write: which stream and the errno.
struct OutputFailure {
  OutputStream stream;
  int error_number;
};

// Writes the pieces, in order, to `fd`. A non-empty `line_prefix` starts every line: the
// first, and each after a newline or a NUL byte (the journal ends a line at either), except
// after the last byte. Interrupted and partial writes are continued; nothing is allocated,
// however many lines there are. The error is the errno.
std::expected<void, int> write_pieces(int fd, std::span<const std::string_view> pieces,
                                      std::string_view line_prefix = {});

// Writes all of the pieces to the stream's file descriptor, each line with the priority's
// prefix when the stream goes to the journal (and as they are otherwise).
std::expected<void, OutputFailure> write_to_stream(OutputStream stream, LogPriority priority,
                                                   std::initializer_list<std::string_view> pieces);

}  // namespace quillpost
