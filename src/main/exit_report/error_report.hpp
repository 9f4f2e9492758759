// The report a fatal failure turns into, and the process exit that prints it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/client_error.hpp"

namespace quillpost {

inline constexpr int exit_status_report = 1;

// A failed system call: its text is "{description} (os error {N})".
struct SystemError {
  int number = 0;
};

class ErrorReport {
 public:
  // A report of exactly these texts (outermost first) and backtrace.
  ErrorReport(std::vector<std::string> chain, std::optional<std::string> backtrace);

  // Passes an error up unchanged. Both ways of making a report capture a backtrace when this
  // process has backtraces switched on, so it shows where the failure was turned into a report.
  static ErrorReport from(const client::ClientError& error);
  static ErrorReport from(SystemError error);
  // The context line becomes the top error; the error becomes its cause.
  static ErrorReport with_context(std::string_view context, const client::ClientError& error);
  static ErrorReport with_context(std::string_view context, SystemError error);
  // A cause that is a fixed text of the front end itself.
  static ErrorReport with_context(std::string_view context, std::string cause);

  const std::vector<std::string>& chain() const { return chain_; }
  const std::optional<std::string>& backtrace() const { return backtrace_; }

  // The top error; then "\n\nCaused by:" and the causes, indented (numbered when there are two
  // or more); then "\n\nStack backtrace:\n" and the frames when a backtrace was captured.
  std::string render() const;

  // The chain on one line, outermost first, joined by ": ", each newline made a space: for a
  // one-line status such as the service manager shows.
  std::string summary() const;

 private:
  static ErrorReport make(std::vector<std::string> chain);

  std::vector<std::string> chain_;
  std::optional<std::string> backtrace_;
};

// Writes "Error: {rendering}\n" to stderr, flushes stdout and exits with status 1. A failed
// write changes nothing.
[[noreturn]] void exit_with_report(const ErrorReport& report);

}  // namespace quillpost
