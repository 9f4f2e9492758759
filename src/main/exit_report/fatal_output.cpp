/*
 * Turns a failed write on a standard stream into a report and sends it to stderr. The reporting
 * function captures a backtrace only if the environment asks for one, the builder puts the
 * location, the failure text and the backtrace or hint into one string, and that string goes out
 * as a single piece.
 */
#include "main/exit_report/fatal_output.hpp"

#include <string_view>

#include "client/error/client_error.hpp"
#include "main/exit_report/backtrace.hpp"

namespace quillpost {

namespace {

constexpr std::string_view thread_line_start = "fatal: output failed in thread 'main' at ";
constexpr std::string_view failure_line_start = "failed printing to ";
constexpr std::string_view backtrace_heading = "Stack backtrace:\n";

// Locations are shown from the source tree's root rather than as build-machine paths.
std::string_view source_path(std::string_view file) {
  // The last "/src/" counts: "/src/build/src/main/output.cpp" becomes "src/main/output.cpp". A
  // path without it, such as the relative "src/main/output.cpp", stays whole.
  const std::size_t src = file.rfind("/src/");
  return src == std::string_view::npos ? file : file.substr(src + 1);
}

}  // namespace

std::string failed_output_text(OutputStream stream, int error_number) {
  return std::string(failure_line_start) + std::string(stream_name(stream)) + ": " +
         client::system_error_text(error_number);
}

std::string fatal_output_report(OutputStream stream, int error_number, std::source_location where,
                                const std::optional<std::string>& backtrace) {
  std::string out(thread_line_start);
  out += std::string(source_path(where.file_name())) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column()) + "\n";
  out += failed_output_text(stream, error_number) + "\n";
  if (backtrace) {
    out += backtrace_heading;
    out += *backtrace;
    // The report has to end in a newline. An empty backtrace needs none, since the heading ends in
    // one, and back() must not be called on it.
    if (!backtrace->empty() && backtrace->back() != '\n') out += '\n';
  } else {
    out +=
        "hint: set " + std::string(general_backtrace_variable) + "=1 to show a stack backtrace\n";
  }
  return out;
}

void report_failed_output(OutputStream stream, int error_number, std::source_location where) {
  std::optional<std::string> backtrace;
  if (output_failure_backtraces_wanted(process_environment_variable)) {
    backtrace = capture_backtrace();
  }
  // The result is dropped because stderr may be the very stream that failed.
  write_to_stream(OutputStream::Stderr, LogPriority::Error,
                  {fatal_output_report(stream, error_number, where, backtrace)});
}

}  // namespace quillpost
