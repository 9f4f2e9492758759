// Arbitrary argument lists through the command-line parser and the password scrub.
// The input is split on NUL bytes, as a kernel hands arguments to a process; the first piece
// is the program path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/utf8.hpp"
#include "main/command_line/command_line.hpp"
#include "main/command_line/password_scrub.hpp"
#include "main/command_line/program_name.hpp"
#include "main/command_line/terminal_escapes.hpp"

namespace {

using namespace quillpost;

// Cuts the input into arguments, puts each through the password mask and the escape stripper, then
// runs the whole list through the scan and through the full parse under two terminal settings. The
// scan's result decides what both parses must return: the same parsed record, or an exit whose
// stream, status and text match the kind of failure. A broken expectation aborts, which the fuzzer
// records as a crash.
void require(bool condition) {
  if (!condition) std::abort();
}

bool valid_utf8(std::string_view text) {
  return client::is_valid_utf8(client::as_bytes(text));
}

// Nothing a terminal would act on may remain in colourless output.
bool free_of_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r') return false;
    if (byte == 0x7F) return false;
    // U+0080..U+009F are controls too, and UTF-8 writes them as C2 80..C2 9F: C2 9B is refused, C2
    // A9 passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::vector<std::string> split_arguments(const std::uint8_t* data, std::size_t size) {
  // Starting with one empty piece keeps arguments.front() valid for empty input. The bytes a, NUL,
  // NUL, b give "a", "" and "b".
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  return arguments;
}

void check_scrub(const std::string& argument) {
  const auto ranges = password_ranges(argument);
  std::size_t end = 0;
  for (const ByteRange& range : ranges) {
    // Ranges must be non-empty, ascending and disjoint. The offset is compared with the size
    // first, so the subtraction after it cannot wrap: with size 10 and offset 8, the length may be
    // at most 2.
    require(range.length > 0 && range.offset >= end && range.offset <= argument.size() &&
            range.length <= argument.size() - range.offset);
    end = range.offset + range.length;
  }
  std::string masked = argument;
  mask_passwords(std::span<char>(masked.data(), masked.size()));
  require(masked.size() == argument.size());
  for (std::size_t i = 0; i < masked.size(); ++i) {
    require(masked[i] == argument[i] || masked[i] == password_mask);
  }
  // Masking must be idempotent: a second pass over masked text may find nothing new to change.
  std::string twice = masked;
  mask_passwords(std::span<char>(twice.data(), twice.size()));
  require(twice == masked);
}

// Output is always built from valid UTF-8 (arguments are decoded lossily first), where removing
// whole characters cannot join bytes into a new control.
void check_strip(const std::string& argument) {
  const std::string text = client::utf8_lossy(argument);
  const std::string stripped = strip_terminal_escapes(text);
  require(valid_utf8(stripped));
  require(free_of_controls(stripped));
  require(strip_terminal_escapes(stripped) == stripped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> arguments = split_arguments(data, size);
  for (const std::string& argument : arguments) {
    check_scrub(argument);
    check_strip(argument);
  }

  const ScanResult scan = scan_command_line(arguments);
  TerminalEnvironment plain;
  TerminalEnvironment forced;
  // The two environments differ in this setting alone, so any difference between the outcomes
  // comes from colour.
  forced.clicolor_force = "1";
  const CommandLineOutcome outcome = parse_command_line(arguments, plain);
  const CommandLineOutcome coloured = parse_command_line(arguments, forced);

  if (const auto* parsed = std::get_if<ParsedCommandLine>(&scan)) {
    // std::get throws when the outcome holds the other alternative, so a disagreement with the
    // scan also ends the run as a failure.
    require(std::get<ParsedCommandLine>(outcome) == *parsed);
    require(std::get<ParsedCommandLine>(coloured) == *parsed);
    const ValueLocation at = parsed->connection_string_at;
    // Argument 0 is the program path and can never hold the connection string.
    require(at.argument >= 1 && at.argument < arguments.size());
    require(arguments[at.argument].substr(at.offset, at.length) ==
            parsed->options.connection_string);
    require(valid_utf8(parsed->options.connection_string));
    return 0;
  }

  const auto& exit = std::get<CommandLineExit>(outcome);
  const auto& coloured_exit = std::get<CommandLineExit>(coloured);
  // Colour may change the text, but not where it goes or the exit status.
  require(exit.stream == coloured_exit.stream && exit.status == coloured_exit.status);
  require(valid_utf8(exit.text) && free_of_controls(exit.text));

  const std::string name = program_name(arguments.front());
  if (std::holds_alternative<HelpRequested>(scan)) {
    require(exit.stream == OutputStream::Stdout && exit.status == exit_status_help);
    require(exit.text == help_text(name).without_colour());
  } else {
    require(exit.stream == OutputStream::Stderr && exit.status == exit_status_usage_error);
    require(exit.text.starts_with("error: "));
    require(exit.text.ends_with("\n\nFor more information, try '--help'.\n"));
    // Bold, red, the word, then a reset. This text carries escapes on purpose, so the control
    // check above covers the plain text alone.
    require(coloured_exit.text.starts_with("\x1b[1m\x1b[31merror:\x1b[0m "));
  }
  return 0;
}
