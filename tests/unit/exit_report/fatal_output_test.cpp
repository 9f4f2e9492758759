/*
 * Compares the full report of a failed output write, byte for byte. Each row picks a stream, an
 * error number and an optional backtrace; with no backtrace the text ends in the hint instead.
 */
#include "main/exit_report/fatal_output.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillpost {
namespace {

TEST(FatalOutputReport, NamesThreadLocationStreamAndError) {
  const std::source_location where = std::source_location::current();
  // Built from the same object that is passed to the call, so moving this test within the file
  // does not change the outcome.
  const std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                               ":" + std::to_string(where.column()) + "\n";
  struct Case {
    const char* name;
    OutputStream stream;
    // Linux numbers EPIPE 32 and ENOSPC 28, as the expected texts spell out.
    int error;
    std::optional<std::string> backtrace;
    std::string expected;
  };
  const Case cases[] = {
      {"stdout with the hint", OutputStream::Stdout, EPIPE, std::nullopt,
       "fatal: output failed in thread 'main' at " + location +
           "failed printing to stdout: Broken pipe (os error 32)\n"
           "hint: set QUILLPOST_BACKTRACE=1 to show a stack backtrace\n"},
      {"stderr with a backtrace", OutputStream::Stderr, ENOSPC, "   0: main\n",
       "fatal: output failed in thread 'main' at " + location +
           "failed printing to stderr: No space left on device (os error 28)\n"
           "Stack backtrace:\n   0: main\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fatal_output_report(c.stream, c.error, where, c.backtrace), c.expected);
  }
}

}  // namespace
}  // namespace quillpost
