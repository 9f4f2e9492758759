// Turning the process arguments into Options, or into the help or a usage error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <variant>

#include "main/command_line/colour_choice.hpp"
#include "main/command_line/command_line_text.hpp"
#include "main/command_line/options.hpp"
#include "main/exit_report/process_output.hpp"

namespace quillpost {

inline constexpr int exit_status_help = 0;
inline constexpr int exit_status_usage_error = 2;

// Where a value sits in the argument list: the argument's index (0 is the program path) and
// the value's bytes inside that argument.
struct ValueLocation {
  std::size_t argument = 0;
  std::size_t offset = 0;
  std::size_t length = 0;

  bool operator==(const ValueLocation&) const = default;
};

struct ParsedCommandLine {
  Options options;
  ValueLocation connection_string_at;  // lets the caller scrub the password from its argv

  bool operator==(const ParsedCommandLine&) const = default;
};

struct HelpRequested {
  bool operator==(const HelpRequested&) const = default;
};

using ScanResult = std::variant<ParsedCommandLine, HelpRequested, UsageError>;

// Reads the arguments (raw bytes, the program path first) strictly left to right; the first
// help flag or problem ends the scan.
ScanResult scan_command_line(std::span<const std::string> arguments);

// What the process must print before it exits instead of running.
struct CommandLineExit {
  OutputStream stream;
  std::string text;  // with or without colour, as the environment decides for that stream
  int status;

  bool operator==(const CommandLineExit&) const = default;
};

using CommandLineOutcome = std::variant<ParsedCommandLine, CommandLineExit>;

CommandLineOutcome parse_command_line(std::span<const std::string> arguments,
                                      const TerminalEnvironment& environment);

// Prints the text, flushes both streams and exits with the status. A failed write changes
// nothing.
[[noreturn]] void finish_command_line(const CommandLineExit& exit);

// The process's own command line: returns only when it holds a runnable configuration.
ParsedCommandLine parse_process_command_line(int argc, char** argv);

}  // namespace quillpost
