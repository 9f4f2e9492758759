/*
 * Checks how the name shown in usage lines is taken from the first argument: the last real
 * component of the path, or "quillpost" when there is none to use.
 */
#include "main/command_line/program_name.hpp"

#include <gtest/gtest.h>

namespace quillpost {
namespace {

TEST(ProgramName, IsTheLastPathComponent) {
  struct Case {
    const char* name;
    std::optional<std::string_view> first_argument;
    const char* expected;
  };
  // Trailing slashes and a trailing "." are skipped, so "bin/relay/." still gives "relay". A path
  // ending in ".." has no name of its own and gets the fallback, but "..." is an ordinary name.
  // Invalid UTF-8 gets the fallback too, not replacement characters.
  const Case cases[] = {
      {"absolute path", "/usr/local/bin/quillpost", "quillpost"},
      {"bare name", "relay", "relay"},
      {"relative path", "./relay", "relay"},
      {"trailing slash", "bin/relay/", "relay"},
      {"trailing dot", "bin/relay/.", "relay"},
      {"repeated slashes", "bin//relay", "relay"},
      {"three dots is a name", "bin/...", "..."},
      {"multi-byte name", "/opt/r\xC3\xA9lais", "r\xC3\xA9lais"},
      {"no first argument", std::nullopt, "quillpost"},
      {"empty", "", "quillpost"},
      {"root", "/", "quillpost"},
      {"current directory", ".", "quillpost"},
      {"ends in parent", "/usr/bin/..", "quillpost"},
      {"parent alone", "..", "quillpost"},
      {"invalid UTF-8", "/opt/relay\xFF", "quillpost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_name(c.first_argument), c.expected);
  }
}

}  // namespace
}  // namespace quillpost
