/*
 * Builds the help and the usage errors as styled text; whether colour appears is settled later,
 * when the caller renders it. The UsageError factories record what went wrong and fix which usage
 * line closes the error, and usage_error_text assembles message, tip, usage line and hint from
 * those fields. help_text lays out the option table in two columns. Both go through usage_line, so
 * the general form reads the same in the help and in the errors.
 */
#include "main/command_line/command_line_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "main/command_line/options.hpp"

namespace quillpost {

namespace {

constexpr std::string_view port_display = "--port <PORT>";
constexpr std::string_view connection_string_display = "--connection-string <CONNECTION_STRING>";
constexpr std::string_view help_display = "--help";

// The help lists the options in this order; suggestions compare them in the same order.
struct OptionRow {
  std::string_view short_form;
  std::string_view long_form;
  std::string_view value_name;  // empty for the help flag
  std::string_view help;
  // Printed after the help text as "[default: N]"; nullopt prints nothing.
  std::optional<std::uint16_t> default_value;
};
// The forms here carry their dashes, unlike the long_* names the scanner compares, so a renamed
// option has to be changed in both places and in the display strings above.
constexpr std::array<OptionRow, 3> option_table = {{
    {"-p", "--port", "<PORT>", "", default_port},
    {"-c", "--connection-string", "<CONNECTION_STRING>", "", std::nullopt},
    {"-h", "--help", "", "Print help", std::nullopt},
}};
constexpr std::size_t help_column_gap = 2;

// Must count exactly what help_text prints between the indent and the padding, or the help column
// goes out of line. The two 2s are the indent and the ", " between the forms; the 1 is the space
// before the value name. For the port row that is 2 + 2 + 2 + 6 + 1 + 6 = 19.
std::size_t option_text_width(const OptionRow& row) {
  std::size_t width = 2 + row.short_form.size() + 2 + row.long_form.size();
  if (!row.value_name.empty()) width += 1 + row.value_name.size();
  return width;
}

void add_connection_string(StyledText& out) {
  out.plain(" ").add(TextStyle::Literal, "--connection-string").plain(" <CONNECTION_STRING>");
}

StyledText usage_line(UsageLine kind, std::string_view program_name, bool port_given) {
  StyledText out;
  // Returns before the program name is added, so None gives empty text and not a bare name.
  if (kind == UsageLine::None) return out;
  out.add(TextStyle::Literal, program_name);
  switch (kind) {
    case UsageLine::None:
      break;
    case UsageLine::Plain:
      out.plain(" [OPTIONS]");
      add_connection_string(out);
      break;
    case UsageLine::Required:
    case UsageLine::HelpValue:
      add_connection_string(out);
      // Only the two forms that list what was typed look at port_given; the others ignore it.
      if (port_given) out.plain(" ").add(TextStyle::Literal, "--port").plain(" <PORT>");
      if (kind == UsageLine::HelpValue) out.plain(" ").add(TextStyle::Literal, help_display);
      break;
    case UsageLine::Group:
      out.plain(" <" + std::string(port_display) + "|" + std::string(connection_string_display) +
                ">");
      break;
  }
  return out;
}

// Gives the sentence after "error: ", with no final newline, since the tip, the usage line or the
// hint follows and brings its own line breaks. Which fields of the error are read depends on its
// kind.
StyledText message(const UsageError& error) {
  StyledText out;
  switch (error.kind) {
    case UsageError::Kind::UnexpectedArgument:
      out.plain("unexpected argument '").add(TextStyle::Invalid, error.text).plain("' found");
      break;
    case UsageError::Kind::UsedTwice:
      out.plain("the argument '")
          .add(TextStyle::Invalid, option_with_value_name(error.option))
          .plain("' cannot be used multiple times");
      break;
    case UsageError::Kind::MissingValue:
      out.plain("a value is required for '")
          .add(TextStyle::Literal, option_with_value_name(error.option))
          .plain("' but none was supplied");
      break;
    case UsageError::Kind::InvalidPort:
      out.plain("invalid value '")
          .add(TextStyle::Invalid, error.text)
          .plain("' for '")
          .add(TextStyle::Literal, port_display)
          .plain("': " + error.reason);
      break;
    case UsageError::Kind::MissingRequired:
      out.plain("the following required arguments were not provided:\n  ")
          .add(TextStyle::Valid, connection_string_display);
      break;
    case UsageError::Kind::InvalidUtf8:
      out.plain("invalid UTF-8 was detected in one or more arguments");
      break;
    case UsageError::Kind::UnexpectedHelpValue:
      out.plain("unexpected value '")
          .add(TextStyle::Invalid, error.text)
          .plain("' for '")
          .add(TextStyle::Literal, help_display)
          .plain("' found; no more were expected");
      break;
  }
  return out;
}

}  // namespace

std::string_view option_with_value_name(ValueOption option) {
  return option == ValueOption::Port ? port_display : connection_string_display;
}

UsageError UsageError::unexpected_argument(std::string text, UsageLine usage,
                                           std::optional<std::string_view> suggestion) {
  UsageError error;
  error.kind = Kind::UnexpectedArgument;
  error.text = std::move(text);
  error.usage = usage;
  // Stored as a view, so the name behind it has to outlive the error; the long option names are
  // constants and do.
  error.suggestion = suggestion;
  return error;
}

UsageError UsageError::used_twice(ValueOption option) {
  UsageError error;
  error.kind = Kind::UsedTwice;
  error.option = option;
  error.usage = UsageLine::Plain;
  return error;
}

// Leaves usage at None, so this error goes from the message straight to the closing hint;
// invalid_port does the same.
UsageError UsageError::missing_value(ValueOption option) {
  UsageError error;
  error.kind = Kind::MissingValue;
  error.option = option;
  return error;
}

UsageError UsageError::invalid_port(std::string text, std::string reason) {
  UsageError error;
  error.kind = Kind::InvalidPort;
  error.text = std::move(text);
  error.reason = std::move(reason);
  return error;
}

UsageError UsageError::missing_required(bool port_given) {
  UsageError error;
  error.kind = Kind::MissingRequired;
  // The message for this kind names the connection string by itself and does not read this field,
  // but the defaulted operator== still compares it.
  error.option = ValueOption::ConnectionString;
  error.usage = UsageLine::Required;
  error.port_given = port_given;
  return error;
}

UsageError UsageError::invalid_utf8() {
  UsageError error;
  error.kind = Kind::InvalidUtf8;
  error.usage = UsageLine::Plain;
  return error;
}

UsageError UsageError::unexpected_help_value(std::string text, bool port_given) {
  UsageError error;
  error.kind = Kind::UnexpectedHelpValue;
  error.text = std::move(text);
  error.usage = UsageLine::HelpValue;
  error.port_given = port_given;
  return error;
}

StyledText help_text(std::string_view program_name) {
  StyledText out;
  out.add(TextStyle::Usage, "Usage:").plain(" ");
  out.append(usage_line(UsageLine::Plain, program_name, false));
  out.plain("\n\n").add(TextStyle::Header, "Options:").plain("\n");

  // The widest row sets the column for all rows. The connection-string row takes 2 + 2 + 2 + 19 +
  // 1 + 19 = 45, so with the gap of 2 the help starts after 47 characters.
  std::size_t width = 0;
  for (const OptionRow& row : option_table) width = std::max(width, option_text_width(row));
  const std::size_t help_column = width + help_column_gap;

  for (const OptionRow& row : option_table) {
    out.plain("  ").add(TextStyle::Literal, row.short_form).plain(", ");
    out.add(TextStyle::Literal, row.long_form);
    if (!row.value_name.empty()) out.plain(" ").plain(row.value_name);
    // Pads from the end of this row's options to the help column: 28 spaces for the port row, 35
    // for the help flag. The unsigned subtraction cannot wrap, because help_column is at least the
    // gap wider than every row.
    std::string help_cell(help_column - option_text_width(row), ' ');
    help_cell += row.help;
    if (row.default_value) {
      // The space only separates help from default; without help text, as in the port row, the
      // bracket itself starts at the help column.
      if (!row.help.empty()) help_cell += ' ';
      help_cell += "[default: " + std::to_string(*row.default_value) + "]";
    }
    out.plain(help_cell + "\n");
  }
  return out;
}

StyledText usage_error_text(const UsageError& error, std::string_view program_name) {
  StyledText out;
  out.add(TextStyle::Error, "error:").plain(" ").append(message(error));
  if (error.suggestion) {
    out.plain("\n\n  ")
        .add(TextStyle::Valid, "tip:")
        .plain(" a similar argument exists: '")
        .add(TextStyle::Valid, "--" + std::string(*error.suggestion))
        .plain("'");
  }
  // Skips the heading together with the line, since usage_line returns nothing for None and
  // "Usage:" would stand alone.
  if (error.usage != UsageLine::None) {
    out.plain("\n\n").add(TextStyle::Usage, "Usage:").plain(" ");
    out.append(usage_line(error.usage, program_name, error.port_given));
  }
  out.plain("\n\nFor more information, try '").add(TextStyle::Literal, help_display).plain("'.\n");
  return out;
}

}  // namespace quillpost
