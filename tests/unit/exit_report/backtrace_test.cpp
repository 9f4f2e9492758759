/*
 * Checks how two environment variables switch backtraces on, and what a captured backtrace looks
 * like. The switches read variables through a lookup function, so the tests supply a map and leave
 * the process environment alone.
 */
#include "main/exit_report/backtrace.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quillpost {
namespace {

EnvironmentLookup environment(std::map<std::string, std::string, std::less<>> variables) {
  // The lookup owns its map, so it stays valid after the argument is gone. The transparent
  // std::less<> lets find() take the string_view directly.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(BacktraceSwitch, ReportVariableFirstThenGeneral) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> variables;
    bool report;
    bool output_failure;
  };
  const std::string invalid = "\xFF";
  // The report's switch asks the library variable first and the general one only if that is unset
  // or invalid UTF-8; the output failure's switch reads just the general one. A valid value other
  // than exactly "0" means on, even an empty one or "0 ".
  const Case cases[] = {
      {"neither set", {}, false, false},
      {"general on", {{"QUILLPOST_BACKTRACE", "1"}}, true, true},
      {"general full", {{"QUILLPOST_BACKTRACE", "full"}}, true, true},
      {"general empty", {{"QUILLPOST_BACKTRACE", ""}}, true, true},
      {"general off", {{"QUILLPOST_BACKTRACE", "0"}}, false, false},
      {"report off wins",
       {{"QUILLPOST_LIB_BACKTRACE", "0"}, {"QUILLPOST_BACKTRACE", "1"}},
       false,
       true},
      {"report on wins",
       {{"QUILLPOST_LIB_BACKTRACE", "1"}, {"QUILLPOST_BACKTRACE", "0"}},
       true,
       false},
      {"report only", {{"QUILLPOST_LIB_BACKTRACE", "yes"}}, true, false},
      {"invalid report value falls through",
       {{"QUILLPOST_LIB_BACKTRACE", invalid}, {"QUILLPOST_BACKTRACE", "1"}},
       true,
       true},
      {"invalid values count as unset",
       {{"QUILLPOST_LIB_BACKTRACE", invalid}, {"QUILLPOST_BACKTRACE", invalid}},
       false,
       false},
      {"zero with a space is not zero", {{"QUILLPOST_BACKTRACE", "0 "}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvironmentLookup lookup = environment(c.variables);
    EXPECT_EQ(report_backtraces_wanted(lookup), c.report);
    EXPECT_EQ(output_failure_backtraces_wanted(lookup), c.output_failure);
  }
}

// Must not be inlined, or its name could vanish from the frames the test searches.
[[gnu::noinline]] std::string backtrace_from_a_named_function() {
  return capture_backtrace();
}

TEST(Backtrace, NumbersFramesFromZeroAndNamesTheCaller) {
  const std::string text = backtrace_from_a_named_function();
  EXPECT_TRUE(text.starts_with("   0: ")) << text;
  EXPECT_NE(text.find("backtrace_from_a_named_function"), std::string::npos) << text;
  EXPECT_NE(text.find("\n   1: "), std::string::npos) << text;
}

}  // namespace
}  // namespace quillpost
