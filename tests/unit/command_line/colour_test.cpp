/*
 * Checks when command-line output is coloured and which escape sequences it then carries. The
 * first test gives environment values and a terminal flag straight to colour_enabled; the other
 * two go through parse_command_line and look at the text of the CommandLineExit it returns. The
 * environment is passed in as a value, so the tests set no real variables and need no real
 * terminal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/command_line/colour_choice.hpp"
#include "main/command_line/command_line.hpp"

namespace quillpost {
namespace {

// Together the rows fix an order of precedence. A force value other than "0" gives colour even
// without a terminal and despite NO_COLOR, while "0" leaves the decision to the rest. On a
// terminal, CLICOLOR=0 or a non-empty NO_COLOR then switches off the colour that TERM would allow.
TEST(Colour, FollowsTheEnvironmentAndTheTerminal) {
  struct Case {
    const char* name;
    TerminalEnvironment environment;
    bool terminal;
    bool expected;
  };
  // The five parameters share one type, so swapped arguments would still compile. The two flags at
  // the end stay false because each row hands its terminal state to colour_enabled separately.
  const auto env = [](std::optional<std::string> clicolor, std::optional<std::string> force,
                      std::optional<std::string> no_color, std::optional<std::string> term,
                      std::optional<std::string> ci) {
    return TerminalEnvironment{clicolor, force, no_color, term, ci, false, false};
  };
  // Unset differs from set but empty: an empty CI turns colour on for a terminal, whereas an empty
  // NO_COLOR counts as absent.
  const std::nullopt_t unset = std::nullopt;
  const Case cases[] = {
      {"nothing set, no terminal", env(unset, unset, unset, unset, unset), false, false},
      {"nothing set, terminal", env(unset, unset, unset, unset, unset), true, false},
      {"TERM on a terminal", env(unset, unset, unset, "xterm", unset), true, true},
      {"TERM without a terminal", env(unset, unset, unset, "xterm", unset), false, false},
      {"dumb terminal", env(unset, unset, unset, "dumb", unset), true, false},
      {"CLICOLOR on a dumb terminal", env("1", unset, unset, "dumb", unset), true, true},
      {"CI on a terminal", env(unset, unset, unset, unset, ""), true, true},
      {"CLICOLOR=0 wins over TERM", env("0", unset, unset, "xterm", unset), true, false},
      {"NO_COLOR wins over TERM", env(unset, unset, "1", "xterm", unset), true, false},
      {"empty NO_COLOR ignored", env(unset, unset, "", "xterm", unset), true, true},
      {"forced without a terminal", env(unset, "1", unset, unset, unset), false, true},
      {"forced despite NO_COLOR", env("0", "yes", "1", "dumb", unset), false, true},
      {"force set to 0", env(unset, "0", unset, "xterm", unset), true, true},
      {"force set to 0, no terminal", env(unset, "0", unset, "xterm", unset), false, false},
      {"empty force", env(unset, "", unset, unset, unset), false, true},
      {"values compared exactly", env(unset, unset, unset, "Dumb", unset), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(colour_enabled(c.environment, c.terminal), c.expected);
  }
}

// Only standard output is a terminal here, so the help comes out styled and the error plain,
// although both are parsed with the same environment.
TEST(Colour, DecidesPerStream) {
  TerminalEnvironment environment;
  environment.term = "xterm";
  environment.stdout_is_terminal = true;
  environment.stderr_is_terminal = false;
  const std::vector<std::string> help{"quillpost", "-h"};
  const std::vector<std::string> error{"quillpost"};
  const auto text = [&](const std::vector<std::string>& arguments) {
    // std::get throws when parsing yields anything but an exit, so the arguments must be ones that
    // end the program, such as -h or a missing connection string.
    return std::get<CommandLineExit>(parse_command_line(arguments, environment)).text;
  };
  EXPECT_TRUE(text(help).starts_with("\x1b[1m\x1b[4mUsage:\x1b[0m"));
  EXPECT_TRUE(text(error).starts_with("error: "));
}

// Forces colour so that no terminal flag is needed, and puts the program name in front so that the
// cases list only what follows it.
std::string forced(std::vector<std::string> arguments) {
  TerminalEnvironment environment;
  environment.clicolor_force = "1";
  arguments.insert(arguments.begin(), "quillpost");
  return std::get<CommandLineExit>(parse_command_line(arguments, environment)).text;
}

// In these sequences 1 is bold, 4 underline, 31 red and 0 a reset. The reset comes before the
// trailing space, which stays unstyled.
constexpr std::string_view error_label = "\x1b[1m\x1b[31merror:\x1b[0m ";
constexpr std::string_view usage_label = "\x1b[1m\x1b[4mUsage:\x1b[0m ";
constexpr std::string_view name = "\x1b[1mquillpost\x1b[0m";
// The first line break ends the line before it and the second leaves a blank one, so the text in
// front must not end with its own.
constexpr std::string_view hint = "\n\nFor more information, try '\x1b[1m--help\x1b[0m'.\n";

TEST(Colour, WritesEachStyleWithItsSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::string s = "";
  // Yellow (33) marks the offending input, green (32) what would put it right, and bold the option
  // a bad value belongs to. Help columns are padded by visible characters: each description starts
  // after 47, the 45 of the connection string row plus two spaces. A missing value and an invalid
  // port lead straight to the hint, without a usage line. The last row expects an escape sequence
  // in the arguments to come back unchanged.
  const Case cases[] = {
      {"help",
       {"--help"},
       s + std::string(usage_label) + std::string(name) +
           " [OPTIONS] \x1b[1m--connection-string\x1b[0m <CONNECTION_STRING>\n\n"
           "\x1b[1m\x1b[4mOptions:\x1b[0m\n"
           "  \x1b[1m-p\x1b[0m, \x1b[1m--port\x1b[0m <PORT>                            "
           "[default: 999]\n"
           "  \x1b[1m-c\x1b[0m, \x1b[1m--connection-string\x1b[0m <CONNECTION_STRING>  \n"
           "  \x1b[1m-h\x1b[0m, \x1b[1m--help\x1b[0m                                   Print "
           "help\n"},
      {"suggestion",
       {"--prot", "1"},
       s + std::string(error_label) + "unexpected argument '\x1b[33m--prot\x1b[0m' found\n\n" +
           "  \x1b[32mtip:\x1b[0m a similar argument exists: '\x1b[32m--port\x1b[0m'\n\n" +
           std::string(usage_label) + std::string(name) +
           " <--port <PORT>|--connection-string <CONNECTION_STRING>>" + std::string(hint)},
      {"missing required",
       {"-p", "1"},
       s + std::string(error_label) + "the following required arguments were not provided:\n" +
           "  \x1b[32m--connection-string <CONNECTION_STRING>\x1b[0m\n\n" +
           std::string(usage_label) + std::string(name) +
           " \x1b[1m--connection-string\x1b[0m <CONNECTION_STRING> \x1b[1m--port\x1b[0m <PORT>" +
           std::string(hint)},
      {"used twice",
       {"-c", "x", "-c", "y"},
       s + std::string(error_label) +
           "the argument '\x1b[33m--connection-string <CONNECTION_STRING>\x1b[0m' cannot be used "
           "multiple times\n\n" +
           std::string(usage_label) + std::string(name) +
           " [OPTIONS] \x1b[1m--connection-string\x1b[0m <CONNECTION_STRING>" + std::string(hint)},
      {"missing value",
       {"-p"},
       s + std::string(error_label) +
           "a value is required for '\x1b[1m--port <PORT>\x1b[0m' but none was supplied" +
           std::string(hint)},
      {"invalid port",
       {"-p70000"},
       s + std::string(error_label) +
           "invalid value '\x1b[33m70000\x1b[0m' for '\x1b[1m--port <PORT>\x1b[0m': 70000 is not "
           "in 0..=65535" +
           std::string(hint)},
      {"help value",
       {"--help=x"},
       s + std::string(error_label) +
           "unexpected value '\x1b[33mx\x1b[0m' for '\x1b[1m--help\x1b[0m' found; no more were "
           "expected\n\n" +
           std::string(usage_label) + std::string(name) +
           " \x1b[1m--connection-string\x1b[0m <CONNECTION_STRING> \x1b[1m--help\x1b[0m" +
           std::string(hint)},
      {"invalid UTF-8",
       {"-c\xFF"},
       s + std::string(error_label) + "invalid UTF-8 was detected in one or more arguments\n\n" +
           std::string(usage_label) + std::string(name) +
           " [OPTIONS] \x1b[1m--connection-string\x1b[0m <CONNECTION_STRING>" + std::string(hint)},
      {"typed escapes kept",
       {"x\x1b[5my"},
       s + std::string(error_label) + "unexpected argument '\x1b[33mx\x1b[5my\x1b[0m' found\n\n" +
           std::string(usage_label) + std::string(name) +
           " [OPTIONS] \x1b[1m--connection-string\x1b[0m <CONNECTION_STRING>" + std::string(hint)},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the loop go on, so one run shows all rows
    // that differ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forced(c.arguments), c.expected);
  }
}

}  // namespace
}  // namespace quillpost
