/*
 * Checks that passwords in a connection string are overwritten in place with one x per byte,
 * leaving length and other bytes alone. The first test runs mask_passwords on single strings,
 * covering the user info and the password query parameter. The other two run
 * scrub_password_arguments on an argv built by hand, using the location found by
 * scan_command_line, and check that a location that doesn't fit the arguments changes nothing.
 */
#include "main/command_line/password_scrub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillpost {
namespace {

// Takes the text by value because masking writes into the buffer; the caller's string stays as the
// original for comparison.
std::string masked(std::string text) {
  mask_passwords(std::span<char>(text.data(), text.size()));
  return text;
}

TEST(PasswordScrub, MasksEveryPasswordAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"user info", "mysql://root:s3cret@db/app", "mysql://root:xxxxxx@db/app"},
      {"colon in the password", "mysql://u:a:b@h", "mysql://u:xxx@h"},
      {"last at sign ends the user info", "mysql://u:p@ss@h:3306", "mysql://u:xxxx@h:3306"},
      {"empty user", "mysql://:pw@h", "mysql://:xx@h"},
      {"percent-encoded password", "mysql://u:p%40ss@h", "mysql://u:xxxxxx@h"},
      {"no password", "mysql://u@h/app", "mysql://u@h/app"},
      {"empty password", "mysql://u:@h", "mysql://u:@h"},
      {"no user info", "mysql://h:3306/app", "mysql://h:3306/app"},
      {"at sign after the authority", "mysql://h/a:b@c", "mysql://h/a:b@c"},
      {"at sign in the query", "mysql://h?x=a:b@c", "mysql://h?x=a:b@c"},
      {"no authority", "mysql:u:p@h", "mysql:u:p@h"},
      {"query parameter", "mysql://h/?user=u&password=pw&pool_min=1",
       "mysql://h/?user=u&password=xx&pool_min=1"},
      {"encoded parameter name", "mysql://h/?pass%77ord=pw", "mysql://h/?pass%77ord=xx"},
      {"equals in the value", "mysql://h?password=a=b", "mysql://h?password=xxx"},
      {"every occurrence", "mysql://u:1@h?password=22&password=333",
       "mysql://u:x@h?password=xx&password=xxx"},
      {"fragment ends the query", "mysql://h?password=ab#password=cd",
       "mysql://h?password=xx#password=cd"},
      {"query inside a fragment", "mysql://h#?password=ab", "mysql://h#?password=ab"},
      {"other names", "mysql://h?Password=a&passwords=b&password",
       "mysql://h?Password=a&passwords=b&password"},
      {"empty value", "mysql://h?password=&x=1", "mysql://h?password=&x=1"},
      {"leading spaces and tabs", " \t mysql:/\t/u:pw@h", " \t mysql:/\t/u:xx@h"},
      {"upper-case scheme", "MySQL://u:pw@h", "MySQL://u:xx@h"},
      {"no valid scheme, no authority", "my sql://u:pw@h", "my sql://u:pw@h"},
      {"query before any scheme", "a?password=1://u:p@h", "a?password=xxxxxxxxx"},
      {"no URL", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(masked(c.text), c.expected);
  }
}

TEST(PasswordScrub, RewritesOnlyTheConnectionStringInsideTheArguments) {
  std::string program = "quillpost";
  std::string port = "-p8080";
  std::string connection = "--connection-string=mysql://u:pw@h?password=zz";
  std::vector<char*> argv{program.data(), port.data(), connection.data(), nullptr};

  // Parsing works on copies made before the scrub, so the parsed options keep the real password
  // while argv loses it. The location carries over because the copies match byte for byte:
  // argument 2, offset 20, length 26.
  const std::vector<std::string> copies{program, port, connection};
  const auto parsed = std::get<ParsedCommandLine>(scan_command_line(copies));
  scrub_password_arguments(3, argv.data(), parsed.connection_string_at);

  EXPECT_EQ(std::string(argv[0]), "quillpost");
  EXPECT_EQ(std::string(argv[1]), "-p8080");
  EXPECT_EQ(std::string(argv[2]), "--connection-string=mysql://u:xx@h?password=xx");
  EXPECT_EQ(parsed.options.connection_string, "mysql://u:pw@h?password=zz");
}

TEST(PasswordScrub, IgnoresALocationOutsideTheArguments) {
  std::string program = "quillpost";
  std::string value = "mysql://u:pw@h";
  std::vector<char*> argv{program.data(), value.data(), nullptr};
  // The value is 14 bytes long and the argument count is 2. The rows are an index equal to the
  // count, where argv holds the null pointer; an offset of 15, past the end even with length 0;
  // and a range from 3 to 23 that runs over the end.
  const ValueLocation outside[] = {{2, 0, 1}, {1, 15, 0}, {1, 3, 20}};
  for (const ValueLocation& at : outside) {
    scrub_password_arguments(2, argv.data(), at);
  }
  EXPECT_EQ(value, "mysql://u:pw@h");
}

}  // namespace
}  // namespace quillpost
