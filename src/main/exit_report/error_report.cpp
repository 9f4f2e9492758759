/*
 * Builds an error message from a chain of texts, outermost first, and can end the process with it.
 * The factories all go through make, which adds a backtrace when reports want one. render gives
 * the multi-line form with causes and backtrace, and summary a single line without the backtrace.
 * exit_with_report prints the rendered form to stderr and exits.
 */
#include "main/exit_report/error_report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "main/exit_report/backtrace.hpp"
#include "main/exit_report/process_output.hpp"

namespace quillpost {

namespace {

constexpr std::string_view caused_by = "\n\nCaused by:";
constexpr std::string_view backtrace_heading = "\n\nStack backtrace:\n";
constexpr std::string_view report_prefix = "Error: ";
constexpr std::string_view summary_separator = ": ";
constexpr std::string_view single_cause_indent = "    ";
// Seven spaces: the number's width of 5 plus the two characters of ": ", so that later lines start
// under the cause's text.
constexpr std::string_view numbered_cause_indent = "       ";
constexpr std::size_t cause_number_width = 5;

// Writes `text` with `indent` after each of its newlines, so that its later lines line up with
// its first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  // With a four-space indent, "a\nb" becomes "a\n    b". The first line gets no indent here; the
  // caller has already written what precedes it.
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      out += text.substr(start);
      return;
    }
    out += text.substr(start, newline + 1 - start);
    out += indent;
    start = newline + 1;
  }
}

std::string_view trim_end(std::string_view text) {
  const std::size_t end = text.find_last_not_of(" \t\n\r\f\v");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace

ErrorReport::ErrorReport(std::vector<std::string> chain, std::optional<std::string> backtrace)
    : chain_(std::move(chain)), backtrace_(std::move(backtrace)) {}

ErrorReport ErrorReport::make(std::vector<std::string> chain) {
  std::optional<std::string> backtrace;
  // The stack is taken when the report is made, not when it is shown, so it points to where the
  // error was reported and includes the factory's frames.
  if (report_backtraces_enabled()) backtrace = capture_backtrace();
  return ErrorReport(std::move(chain), std::move(backtrace));
}

ErrorReport ErrorReport::from(const client::ClientError& error) {
  return make({error.text()});
}

ErrorReport ErrorReport::from(SystemError error) {
  return make({client::system_error_text(error.number)});
}

ErrorReport ErrorReport::with_context(std::string_view context, const client::ClientError& error) {
  return make({std::string(context), error.text()});
}

ErrorReport ErrorReport::with_context(std::string_view context, SystemError error) {
  return make({std::string(context), client::system_error_text(error.number)});
}

ErrorReport ErrorReport::with_context(std::string_view context, std::string cause) {
  return make({std::string(context), std::move(cause)});
}

std::string ErrorReport::render() const {
  std::string out;
  if (!chain_.empty()) out += chain_.front();
  if (chain_.size() > 1) {
    out += caused_by;
    // The chain includes the outermost message, so more than 2 entries means at least two causes.
    // A single cause is indented without a number.
    const bool numbered = chain_.size() > 2;
    for (std::size_t i = 1; i < chain_.size(); ++i) {
      out += '\n';
      if (numbered) {
        std::string number = std::to_string(i - 1);
        // Pads "0" with four spaces. The min keeps the unsigned subtraction from wrapping once a
        // number has more than five digits.
        out += std::string(cause_number_width - std::min(cause_number_width, number.size()), ' ');
        out += number + ": ";
        append_indented(out, chain_[i], numbered_cause_indent);
      } else {
        out += single_cause_indent;
        append_indented(out, chain_[i], single_cause_indent);
      }
    }
  }
  if (backtrace_) {
    out += backtrace_heading;
    // capture_backtrace ends its text with a newline; removing it leaves exit_with_report to add
    // the only final one.
    out += trim_end(*backtrace_);
  }
  return out;
}

std::string ErrorReport::summary() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) out += summary_separator;
    out += chain_[i];
  }
  // Replaced after joining, so newlines inside the messages cannot break the single line.
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

void exit_with_report(const ErrorReport& report) {
  // Pushes out buffered normal output before the report, so the two keep their order when both
  // streams go to the same place.
  std::fflush(stdout);
  write_to_stream(OutputStream::Stderr, LogPriority::Error, {report_prefix, report.render(), "\n"});
  // Runs exit handlers and static destructors, but does not destroy local objects of the functions
  // still on the stack.
  std::exit(exit_status_report);
}

}  // namespace quillpost
