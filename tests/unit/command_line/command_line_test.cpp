/*
 * Checks command-line parsing by comparing readable text. Most tests put rows of arguments through
 * parse_command_line, flatten the outcome into one string holding either the options or the
 * stream, status and message, and compare it with the expected string. Two tests call
 * scan_command_line instead, because they need fields that the string leaves out. The last one
 * runs finish_command_line, which ends the process, in a child process. Messages are compared to
 * the byte, blank lines included, so a change in wording or in the order of checks fails a row
 * here.
 */
#include "main/command_line/command_line.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/help_text.hpp"

namespace quillpost {
namespace {

// Starts with two newlines because the text before it ends without one; together they leave a
// blank line in front of the hint.
constexpr std::string_view hint = "\n\nFor more information, try '--help'.\n";
// Usage for errors that don't tie the user to a particular option. Stray values, unknown short
// options, repeated options and invalid UTF-8 get it, even after other options were read: "-c x
// extra" still shows this form.
constexpr std::string_view plain_usage =
    "\n\nUsage: quillpost [OPTIONS] --connection-string <CONNECTION_STRING>";
// Usage for an unknown long option when a suggestion is made or an option came earlier. "--bogus"
// as the first argument gets plain_usage, while "-c x --bogus" and "--prot" get this one.
constexpr std::string_view group_usage =
    "\n\nUsage: quillpost <--port <PORT>|--connection-string <CONNECTION_STRING>>";

// Held as a std::string so that a string literal can be joined to it with +.
const std::string help(test::help_text);

// Puts a program path in front, so the row's own arguments start at index 1, as in a real argv.
// The ValueLocation rows below count on that offset, and the usage lines show just the last part
// of this path.
std::vector<std::string> command(std::initializer_list<std::string> rest) {
  std::vector<std::string> arguments{"/usr/local/bin/quillpost"};
  arguments.insert(arguments.end(), rest);
  return arguments;
}

// What a run prints, or the parsed options rendered as text, so each row is one comparison.
std::string outcome_text(const std::vector<std::string>& arguments,
                         const TerminalEnvironment& environment = {}) {
  CommandLineOutcome outcome = parse_command_line(arguments, environment);
  // Only the port and the connection string are rendered. port_given and connection_string_at
  // would go unnoticed here, which is why they have tests of their own. The square brackets make
  // empty values and outer spaces visible, as in "[]" and "[ a b ]".
  if (auto* parsed = std::get_if<ParsedCommandLine>(&outcome)) {
    return "port " + std::to_string(parsed->options.port) + ", connection string [" +
           parsed->options.connection_string + "]";
  }
  // Reached when the outcome isn't a ParsedCommandLine; std::get throws if it isn't a
  // CommandLineExit either, and the test then fails. Stream and status go in front of the text, so
  // the right message on the wrong stream is still a mismatch.
  const auto& exit = std::get<CommandLineExit>(outcome);
  return std::string(exit.stream == OutputStream::Stdout ? "stdout" : "stderr") + " status " +
         std::to_string(exit.status) + "\n" + exit.text;
}

// Builds the full expected output of a usage error: stderr, status 2, the "error: " prefix, the
// text, then the hint. A usage line comes between the message and the hint, so callers must append
// it to the text themselves. Errors about a missing or invalid value carry no usage line.
std::string usage_error(std::string_view text) {
  return "stderr status 2\nerror: " + std::string(text) + std::string(hint);
}

struct Row {
  const char* name;
  std::vector<std::string> arguments;
  std::string expected;
};

// Uses EXPECT and not ASSERT, so one wrong row doesn't hide the rows after it. The trace adds the
// row's name to the failure, since the line number is the same for each row.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome_text(row.arguments), row.expected);
  }
}

TEST(CommandLine, AcceptsEveryValueForm) {
  // An equals sign means different things in the two forms. After a short option one "=" is
  // dropped, so "-c==x" gives "=x", and "-c=" with nothing behind it waits for the next argument.
  // After a long option the value is whatever follows the first "=", even nothing, so
  // "--connection-string=" is a complete, empty value. Without a port option the port is 999.
  // Minus zero is written as "--port=-0" because a separate argument starting with a dash and a
  // digit is taken for an option.
  check_rows({
      {"short separate", command({"-p", "8080", "-c", "x"}), "port 8080, connection string [x]"},
      {"short attached", command({"-p8080", "-cx"}), "port 8080, connection string [x]"},
      {"short equals", command({"-p=8080", "-c=x"}), "port 8080, connection string [x]"},
      {"short equals kept after one", command({"-c==x"}), "port 999, connection string [=x]"},
      {"short equals alone kept after one", command({"-c=="}), "port 999, connection string [=]"},
      {"nothing after short equals: the next argument",
       command({"-c=", "mysql://a", "-p=", "8080"}), "port 8080, connection string [mysql://a]"},
      {"empty next argument after short equals", command({"-c=", ""}),
       "port 999, connection string []"},
      {"long attached", command({"--port=8080", "--connection-string=a=b"}),
       "port 8080, connection string [a=b]"},
      {"long separate", command({"--connection-string", "x", "--port", "8080"}),
       "port 8080, connection string [x]"},
      {"default port", command({"-c", "mysql://localhost"}),
       "port 999, connection string [mysql://localhost]"},
      {"plus sign and leading zero", command({"--port=+080", "-c", "x"}),
       "port 80, connection string [x]"},
      {"port zero", command({"-p", "0", "-c", "x"}), "port 0, connection string [x]"},
      {"highest port", command({"-p", "65535", "-c", "x"}), "port 65535, connection string [x]"},
      {"minus zero", command({"--port=-0", "-c", "x"}), "port 0, connection string [x]"},
      {"empty connection string", command({"-c", ""}), "port 999, connection string []"},
      {"long empty connection string", command({"--connection-string="}),
       "port 999, connection string []"},
      {"connection string kept as typed", command({"-c", " a b "}),
       "port 999, connection string [ a b ]"},
      {"single dash is a value", command({"-c", "-"}), "port 999, connection string [-]"},
      {"separator at the end", command({"-c", "x", "--"}), "port 999, connection string [x]"},
      {"separate value before a separator", command({"-c", "x", "-p", "80", "--"}),
       "port 80, connection string [x]"},
      {"multi-byte value", command({"-c", "\xC3\xA9"}), "port 999, connection string [\xC3\xA9]"},
  });
}

TEST(CommandLine, PrintsTheHelp) {
  // Help goes to stdout with status 0 and has neither the error prefix nor the hint.
  const std::string expected = "stdout status 0\n" + help;
  // Help takes effect as soon as it is reached: "-h --bogus" never gets to the unknown option,
  // "-hx" never gets to the x, and the required connection string isn't asked for. What stands
  // before it still counts, so "-p 80 --help" works only because 80 is a valid port.
  check_rows({
      {"short", command({"-h"}), expected},
      {"long", command({"--help"}), expected},
      {"after a valid option", command({"-c", "x", "-h"}), expected},
      {"before an error", command({"-h", "--bogus"}), expected},
      {"first letter of a cluster", command({"-hx"}), expected},
      {"after a separate value", command({"-p", "80", "--help"}), expected},
  });
}

TEST(CommandLine, RejectsMissingOrRepeatedOptions) {
  // The usage line for a missing connection string names the required option first and then the
  // options already given, so "-p 5" adds "--port <PORT>" at the end. A missing value is reported
  // ahead of a repeat: "-c x -c" complains about the value, "-c x -c y" about the second use. An
  // option waiting for its value isn't satisfied by a following known option, so "-p -h" is an
  // error and not a request for help.
  check_rows({
      {"no arguments", command({}),
       usage_error("the following required arguments were not provided:\n"
                   "  --connection-string <CONNECTION_STRING>\n\n"
                   "Usage: quillpost --connection-string <CONNECTION_STRING>")},
      {"port only", command({"-p", "5"}),
       usage_error("the following required arguments were not provided:\n"
                   "  --connection-string <CONNECTION_STRING>\n\n"
                   "Usage: quillpost --connection-string <CONNECTION_STRING> --port <PORT>")},
      {"port at the end", command({"-c", "x", "-p"}),
       usage_error("a value is required for '--port <PORT>' but none was supplied")},
      {"port followed by an option", command({"-p", "--connection-string", "x"}),
       usage_error("a value is required for '--port <PORT>' but none was supplied")},
      {"port followed by help", command({"-p", "-h"}),
       usage_error("a value is required for '--port <PORT>' but none was supplied")},
      {"port before a separator", command({"-c", "x", "-p", "--"}),
       usage_error("a value is required for '--port <PORT>' but none was supplied")},
      {"connection string at the end", command({"--connection-string"}),
       usage_error("a value is required for '--connection-string <CONNECTION_STRING>' but none "
                   "was supplied")},
      {"connection string twice", command({"-c", "x", "-c", "y"}),
       usage_error("the argument '--connection-string <CONNECTION_STRING>' cannot be used "
                   "multiple times" +
                   std::string(plain_usage))},
      {"port twice, mixed forms", command({"--port=1", "-p", "2", "-c", "x"}),
       usage_error("the argument '--port <PORT>' cannot be used multiple times" +
                   std::string(plain_usage))},
      {"second occurrence without a value", command({"-c", "x", "-c"}),
       usage_error("a value is required for '--connection-string <CONNECTION_STRING>' but none "
                   "was supplied")},
      {"short equals at the end", command({"-c="}),
       usage_error("a value is required for '--connection-string <CONNECTION_STRING>' but none "
                   "was supplied")},
      {"port short equals at the end", command({"-c", "x", "-p="}),
       usage_error("a value is required for '--port <PORT>' but none was supplied")},
      {"short equals followed by an option", command({"-p=", "-c", "x"}),
       usage_error("a value is required for '--port <PORT>' but none was supplied")},
  });
}

TEST(CommandLine, RejectsBadPortValues) {
  // Takes the value and the reason apart because they can differ: "-007" is quoted as typed, while
  // the reason shows the number read from it, -7.
  const auto invalid = [](std::string_view value, std::string_view reason) {
    return usage_error("invalid value '" + std::string(value) +
                       "' for '--port <PORT>': " + std::string(reason));
  };
  // When a value is converted decides which error wins. An attached value is converted at once, so
  // "-p70000 --bogus" reports the port. A separate one is converted when the next option is
  // reached or the arguments end, so "-p 70000 -h" reports the port in place of showing help.
  // Numbers are read as signed 64-bit before the range check: 9223372036854775807 is out of range,
  // and one more is too large for the type.
  check_rows({
      {"above the range", command({"-p70000"}), invalid("70000", "70000 is not in 0..=65535")},
      {"negative", command({"--port=-1", "-c", "x"}), invalid("-1", "-1 is not in 0..=65535")},
      {"leading zeros as typed", command({"--port=-007"}),
       invalid("-007", "-7 is not in 0..=65535")},
      {"empty", command({"--port="}), invalid("", "cannot parse integer from empty string")},
      {"empty after short equals", command({"-p=", ""}),
       invalid("", "cannot parse integer from empty string")},
      {"next argument after short equals converted later", command({"-p=", "70000", "-h"}),
       invalid("70000", "70000 is not in 0..=65535")},
      {"letter", command({"--port", "8O8O", "-c", "x"}),
       invalid("8O8O", "invalid digit found in string")},
      {"sign alone", command({"--port=+"}), invalid("+", "invalid digit found in string")},
      {"space", command({"--port= 80"}), invalid(" 80", "invalid digit found in string")},
      {"single dash value", command({"-p", "-", "-c", "x"}),
       invalid("-", "invalid digit found in string")},
      {"too large", command({"--port=9223372036854775808"}),
       invalid("9223372036854775808", "number too large to fit in target type")},
      {"too small", command({"--port=-9223372036854775809"}),
       invalid("-9223372036854775809", "number too small to fit in target type")},
      {"i64 max", command({"--port=9223372036854775807"}),
       invalid("9223372036854775807", "9223372036854775807 is not in 0..=65535")},
      {"converted before the help", command({"-p", "70000", "-h"}),
       invalid("70000", "70000 is not in 0..=65535")},
      {"converted when the arguments end", command({"-c", "x", "-p", "70000"}),
       invalid("70000", "70000 is not in 0..=65535")},
      {"attached value converted at once", command({"-p70000", "--bogus"}),
       invalid("70000", "70000 is not in 0..=65535")},
  });
}

TEST(CommandLine, RejectsUnexpectedArguments) {
  // The argument is given as it should be shown, which may be shorter than what was typed:
  // "--prot=1" is shown as "--prot" and "-xyz" as "-x".
  const auto unexpected = [](std::string_view argument, std::string_view usage) {
    return usage_error("unexpected argument '" + std::string(argument) + "' found" +
                       std::string(usage));
  };
  // A suggestion stands between the message and the usage, and brings the group form of the usage
  // with it.
  const std::string suggest_port =
      "\n\n  tip: a similar argument exists: '--port'" + std::string(group_usage);
  // An unexpected argument ends parsing before a waiting option is dealt with. In "-p 70000 extra"
  // the port is never converted, and in "-p --bogus" the missing value is never reported; only
  // "extra" and "--bogus" are named. After "--" nothing is an option any more, so "-- -c x"
  // rejects "-c" itself. "-p -- 80" rejects 80, because the separator doesn't let it become the
  // port's value.
  check_rows({
      {"misspelt long option", command({"--prot", "8080", "-c", "x"}),
       unexpected("--prot", suggest_port)},
      {"unknown long option wins over help", command({"--bogus", "-h"}),
       unexpected("--bogus", plain_usage)},
      {"unknown long option after an option", command({"-c", "x", "--bogus"}),
       unexpected("--bogus", group_usage)},
      {"no suggestion for version", command({"--version"}), unexpected("--version", plain_usage)},
      {"attached value left out", command({"--prot=1"}), unexpected("--prot", suggest_port)},
      {"help suggested", command({"--hepl"}),
       unexpected("--hepl",
                  "\n\n  tip: a similar argument exists: '--help'" + std::string(group_usage))},
      {"case matters", command({"--Port=1"}), unexpected("--Port", suggest_port)},
      {"negative number after an option", command({"-p", "-1"}), unexpected("-1", plain_usage)},
      {"negative number after short equals", command({"-p=", "-1"}), unexpected("-1", plain_usage)},
      {"unknown short option", command({"-x", "-c", "y"}), unexpected("-x", plain_usage)},
      {"only the first letter shown", command({"-xyz"}), unexpected("-x", plain_usage)},
      {"multi-byte short option", command({"-\xC3\xA9"}), unexpected("-\xC3\xA9", plain_usage)},
      {"value never converted", command({"-p", "70000", "extra"}),
       unexpected("extra", plain_usage)},
      {"missing value never reported", command({"-p", "--bogus"}),
       unexpected("--bogus", group_usage)},
      {"plain argument", command({"-c", "x", "extra"}), unexpected("extra", plain_usage)},
      {"after the separator", command({"-c", "x", "--", "extra"}),
       unexpected("extra", plain_usage)},
      {"option after the separator", command({"--", "-c", "x"}), unexpected("-c", plain_usage)},
      {"waiting option and separator", command({"-p", "--", "80"}), unexpected("80", plain_usage)},
      {"lone dash", command({"-"}), unexpected("-", plain_usage)},
      {"empty argument", command({""}), unexpected("", plain_usage)},
  });
}

TEST(CommandLine, RejectsAValueForTheHelpFlag) {
  // Help takes no value, and an "=" counts as giving one even with nothing after it, so "--help="
  // is an error too. The usage line lists the required option, then options given earlier, then
  // "--help".
  check_rows({
      {"value", command({"--help=x"}),
       usage_error("unexpected value 'x' for '--help' found; no more were expected\n\n"
                   "Usage: quillpost --connection-string <CONNECTION_STRING> --help")},
      {"empty value", command({"--help="}),
       usage_error("unexpected value '' for '--help' found; no more were expected\n\n"
                   "Usage: quillpost --connection-string <CONNECTION_STRING> --help")},
      {"port given before", command({"-p", "5", "--help=x"}),
       usage_error(
           "unexpected value 'x' for '--help' found; no more were expected\n\n"
           "Usage: quillpost --connection-string <CONNECTION_STRING> --port <PORT> --help")},
  });
}

TEST(CommandLine, ShowsInvalidUtf8AsReplacementCharacters) {
  // Bad bytes inside an option's value give this general message, which doesn't echo the value.
  const std::string invalid_utf8 =
      usage_error("invalid UTF-8 was detected in one or more arguments" + std::string(plain_usage));
  // Values are checked for UTF-8 when they are converted, so "-c \xFF --bogus" reports the unknown
  // option first. Echoed arguments show U+FFFD, the bytes EF BF BD, for each bad sequence; the
  // cut-off pair E2 82 becomes a single one. A short option cluster with bad bytes is shown whole,
  // unlike "-xyz", which is cut to "-x". The expected literal is split before the A because a hex
  // escape would otherwise take that letter as another digit.
  check_rows({
      {"connection string", command({"-c", "mysql://\xFF"}), invalid_utf8},
      {"attached port", command({"-p\xFF"}), invalid_utf8},
      {"separate port, converted at the end", command({"-c", "x", "-p", "8\xC3"}), invalid_utf8},
      {"separate value never converted", command({"-c", "\xFF", "--bogus"}),
       usage_error("unexpected argument '--bogus' found" + std::string(group_usage))},
      {"long option", command({"--x\xFFyz"}),
       usage_error("unexpected argument '--x\xEF\xBF\xBDyz' found" + std::string(plain_usage))},
      {"long option still compared for suggestions", command({"--p\xFFrt"}),
       usage_error("unexpected argument '--p\xEF\xBF\xBDrt' found\n\n"
                   "  tip: a similar argument exists: '--port'" +
                   std::string(group_usage))},
      {"short option", command({"-\xFF\x41\xC3"}),
       usage_error("unexpected argument '-\xEF\xBF\xBD"
                   "A\xEF\xBF\xBD' found" +
                   std::string(plain_usage))},
      {"plain argument", command({"-c", "x", "\xE2\x82"}),
       usage_error("unexpected argument '\xEF\xBF\xBD' found" + std::string(plain_usage))},
      {"help value", command({"--help=\xFF"}),
       usage_error("unexpected value '\xEF\xBF\xBD' for '--help' found; no more were expected\n\n"
                   "Usage: quillpost --connection-string <CONNECTION_STRING> --help")},
  });
}

TEST(CommandLine, RemovesTerminalEscapesFromEchoedArguments) {
  // Each argument is stripped before it goes into the message. In the last row the unfinished
  // title sequence swallows the rest of its own argument, leaving "a", yet the closing quote, the
  // usage and the hint are still there.
  check_rows({
      {"colour sequence", command({"--\x1b[31mred"}),
       usage_error("unexpected argument '--red' found" + std::string(plain_usage))},
      {"title sequence", command({"-c", "x", "a\x1b]0;owned\x07z"}),
       usage_error("unexpected argument 'az' found" + std::string(plain_usage))},
      {"unfinished sequence stays inside the argument", command({"-c", "x", "a\x1b]0;owned"}),
       usage_error("unexpected argument 'a' found" + std::string(plain_usage))},
  });
}

TEST(CommandLine, NamesTheProgramAfterItsPath) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string usage;
  };
  // These rows skip command() because the first argument is what varies. With no options given,
  // each one ends in the missing connection string error, whose usage line shows the program name.
  // An empty list has to work as well, since a process can be started without any arguments.
  const Case cases[] = {
      {"link named relay", {"/opt/bin/relay"}, "Usage: relay --connection-string"},
      {"no first argument", {}, "Usage: quillpost --connection-string"},
      {"root", {"/"}, "Usage: quillpost --connection-string"},
      {"parent", {"bin/.."}, "Usage: quillpost --connection-string"},
      {"invalid UTF-8", {"bin/\xFF"}, "Usage: quillpost --connection-string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = outcome_text(c.arguments);
    // Looks for the start of the usage line only; the rest of the message is compared in full by
    // other tests.
    EXPECT_NE(text.find(c.usage), std::string::npos) << text;
  }
}

TEST(CommandLine, ReportsWhereTheConnectionStringIs) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    ValueLocation expected;
  };
  // Each location is argument index, byte offset in that argument, and length.
  // "--connection-string=" is 20 bytes long, so an attached value starts at offset 20; "-c=" puts
  // it at 3 and "-c" at 2. With "-c=" followed by a separate value the location is in the next
  // argument, at offset 0. An empty value still has a place, with length 0.
  const Case cases[] = {
      {"separate", command({"-p", "1", "-c", "mysql://a"}), {4, 0, 9}},
      {"short attached", command({"-cmysql://a"}), {1, 2, 9}},
      {"short equals", command({"-c=mysql://a"}), {1, 3, 9}},
      {"long attached", command({"--connection-string=mysql://a"}), {1, 20, 9}},
      {"long separate", command({"--connection-string", "mysql://a"}), {2, 0, 9}},
      {"short equals, then the next argument", command({"-c=", "mysql://a"}), {2, 0, 9}},
      {"empty", command({"--connection-string="}), {1, 20, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = scan_command_line(c.arguments);
    // ASSERT leaves the test here on a failed parse; the std::get below would throw otherwise.
    ASSERT_TRUE(std::holds_alternative<ParsedCommandLine>(result));
    EXPECT_EQ(std::get<ParsedCommandLine>(result).connection_string_at, c.expected);
  }
}

// A socket passed in by the service manager must then be on the port named.
TEST(CommandLine, TellsWhetherThePortWasGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool given;
  };
  // The port number alone can't tell: "-p 999" gives the same port as leaving the option out, but
  // has to count as given.
  const Case cases[] = {
      {"left out", command({"-c", "x"}), false},
      {"the default's value", command({"-p", "999", "-c", "x"}), true},
      {"long form", command({"-c", "x", "--port=8080"}), true},
      {"zero", command({"-p0", "-c", "x"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = scan_command_line(c.arguments);
    ASSERT_TRUE(std::holds_alternative<ParsedCommandLine>(result));
    EXPECT_EQ(std::get<ParsedCommandLine>(result).options.port_given, c.given);
  }
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the others, before they can start
// threads that would make forking risky.
TEST(CommandLineDeathTest, ExitsWithTheStatusAfterWritingTheText) {
  // The pattern is matched against the child's stderr, so this checks the text as well as the
  // status.
  EXPECT_EXIT(finish_command_line({OutputStream::Stderr, "error: x\n", exit_status_usage_error}),
              testing::ExitedWithCode(2), "^error: x\n$");
  // Only stderr is matched, so the empty pattern shows that help isn't written there; the stdout
  // text itself isn't checked.
  EXPECT_EXIT(finish_command_line({OutputStream::Stdout, "help\n", exit_status_help}),
              testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace quillpost
