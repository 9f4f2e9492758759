// The help text and the usage errors of the command line, with their exact layout.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/command_line/styled_text.hpp"

namespace quillpost {

// The two options that take a value, in option-table order.
enum class ValueOption { Port, ConnectionString };

// "--port <PORT>" or "--connection-string <CONNECTION_STRING>": how errors name an option,
// whichever form was typed.
std::string_view option_with_value_name(ValueOption option);

// Long option names in option-table order, as compared for suggestions.
inline constexpr std::string_view long_port = "port";
inline constexpr std::string_view long_connection_string = "connection-string";
inline constexpr std::string_view long_help = "help";

// The usage line that closes an error.
enum class UsageLine {
  None,
  Plain,      // {name} [OPTIONS] --connection-string <CONNECTION_STRING>
  Required,   // {name} --connection-string <CONNECTION_STRING>[ --port <PORT>]
  Group,      // {name} <--port <PORT>|--connection-string <CONNECTION_STRING>>
  HelpValue,  // {name} --connection-string <CONNECTION_STRING>[ --port <PORT>] --help
};

// One rejected command line. Texts that echo the user's input are already valid UTF-8.
struct UsageError {
  enum class Kind {
    UnexpectedArgument,   // "unexpected argument '{text}' found"
    UsedTwice,            // "the argument '{option}' cannot be used multiple times"
    MissingValue,         // "a value is required for '{option}' but none was supplied"
    InvalidPort,          // "invalid value '{text}' for '--port <PORT>': {reason}"
    MissingRequired,      // "the following required arguments were not provided:" ...
    InvalidUtf8,          // "invalid UTF-8 was detected in one or more arguments"
    UnexpectedHelpValue,  // "unexpected value '{text}' for '--help' found; no more were expected"
  };

  Kind kind = Kind::UnexpectedArgument;
  UsageLine usage = UsageLine::None;
  std::string text;                            // the offending argument or value
  ValueOption option = ValueOption::Port;      // the option an error is about
  std::string reason;                          // why a port value was refused
  std::optional<std::string_view> suggestion;  // a similar long option name, without "--"
  bool port_given = false;                     // usage lines that list what was given

  static UsageError unexpected_argument(std::string text, UsageLine usage,
                                        std::optional<std::string_view> suggestion = {});
  static UsageError used_twice(ValueOption option);
  static UsageError missing_value(ValueOption option);
  static UsageError invalid_port(std::string text, std::string reason);
  static UsageError missing_required(bool port_given);
  static UsageError invalid_utf8();
  static UsageError unexpected_help_value(std::string text, bool port_given);

  bool operator==(const UsageError&) const = default;
};

StyledText help_text(std::string_view program_name);
// "error: {message}", the tip, the usage line and the closing hint, ending in a newline.
StyledText usage_error_text(const UsageError& error, std::string_view program_name);

}  // namespace quillpost
