// The report of a failed write to stdout or stderr, after which the program stops at once.
#pragma once

#include <optional>
#include <source_location>
#include <string>

#include "main/exit_report/process_output.hpp"

namespace quillpost {

inline constexpr int exit_status_output_failed = 101;

// "failed printing to {stream}: {error}".
std::string failed_output_text(OutputStream stream, int error_number);

// Three lines: the thread and the source location that raised the failure, "failed printing to
// {stream}: {error}", and a hint that QUILLPOST_BACKTRACE=1 shows a backtrace, or the backtrace
// itself when one is given.
std::string fatal_output_report(OutputStream stream, int error_number, std::source_location where,
                                const std::optional<std::string>& backtrace);

// Writes that report to stderr (with a backtrace when QUILLPOST_BACKTRACE asks for one),
// ignoring a failure to write it. The caller then releases its resources and exits with
// exit_status_output_failed.
void report_failed_output(OutputStream stream, int error_number,
                          std::source_location where = std::source_location::current());

}  // namespace quillpost
