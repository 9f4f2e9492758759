/*
 * Checks how a chain of error texts becomes the report printed at exit, and the one-line summary
 * of the same chain. The chain runs from the outermost context to the innermost cause. Tests build
 * it directly from strings or through the factories that take this program's errors, then compare
 * the rendered text character by character, before a last test runs the exit itself.
 */
#include "main/exit_report/error_report.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "main/exit_report/report_contexts.hpp"

namespace quillpost {
namespace {

TEST(ErrorReport, RendersTheChainAndTheBacktrace) {
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::optional<std::string> backtrace;
    std::string expected;
  };
  // A single cause is indented by four spaces and not numbered. From two causes on, the number is
  // right-aligned in five columns, so " 9" and "10" line up, and further lines of a cause are
  // indented by seven. Empty lines get the indentation too, which is why a cause ending in a
  // newline leaves four trailing spaces. The backtrace loses whitespace at its end but keeps the
  // indentation at its start.
  const Case cases[] = {
      {"top error only",
       {"Address already in use (os error 98)"},
       std::nullopt,
       "Address already in use (os error 98)"},
      {"multi-line top error", {"first\nsecond"}, std::nullopt, "first\nsecond"},
      {"one cause",
       {"failed to bind a UDP socket", "Permission denied (os error 13)"},
       std::nullopt,
       "failed to bind a UDP socket\n\nCaused by:\n    Permission denied (os error 13)"},
      {"multi-line cause",
       {"context", "line one\nline two\n\nline four"},
       std::nullopt,
       "context\n\nCaused by:\n    line one\n    line two\n    \n    line four"},
      {"cause ending in a newline",
       {"context", "text\n"},
       std::nullopt,
       "context\n\nCaused by:\n    text\n    "},
      {"numbered causes",
       {"top", "first", "second\nmore"},
       std::nullopt,
       "top\n\nCaused by:\n    0: first\n    1: second\n       more"},
      {"two-digit numbers",
       {"top", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"},
       std::nullopt,
       "top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
       "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10"},
      {"backtrace trimmed",
       {"top", "cause"},
       "   0: main\n\n  \t\n",
       "top\n\nCaused by:\n    cause\n\nStack backtrace:\n   0: main"},
      {"backtrace without causes",
       {"top"},
       "   0: f\n             at a.cpp:3\n",
       "top\n\nStack backtrace:\n   0: f\n             at a.cpp:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorReport(c.chain, c.backtrace).render(), c.expected);
  }
}

TEST(ErrorReport, MakesTheChainsOfThisProgram) {
  const client::ClientError url_error = client::UrlError::invalid();
  const client::ClientError server_error =
      client::MySqlError{1045, "28000", "Access denied for user 'u'@'h'"};
  struct Case {
    const char* name;
    ErrorReport report;
    std::vector<std::string> expected;
  };
  // with_context() puts the context in front of the error's own text, while from() gives a chain
  // of one. Client errors keep their surrounding word and braces; system errors are the C
  // library's description followed by the number, so EADDRINUSE ends in "(os error 98)" on Linux.
  const Case cases[] = {
      {"pool",
       ErrorReport::with_context(pool_creation_context, url_error),
       {"failed to create a MySQL connection pool",
        "UrlError { Invalid or incomplete connection URL }"}},
      {"bind",
       ErrorReport::with_context(socket_bind_context, SystemError{EADDRINUSE}),
       {"failed to bind a UDP socket", "Address already in use (os error 98)"}},
      {"inherited socket",
       ErrorReport::with_context(socket_bind_context, std::string("what was passed in")),
       {"failed to bind a UDP socket", "what was passed in"}},
      {"receive", ErrorReport::from(SystemError{EINTR}), {"Interrupted system call (os error 4)"}},
      {"borrow",
       ErrorReport::from(server_error),
       {"MySqlError { ERROR 1045 (28000): Access denied for user 'u'@'h' }"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.report.chain(), c.expected);
  }
}

TEST(ErrorReport, SummarisesTheChainOnOneLine) {
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string expected;
  };
  // Entries are joined with ": " and a newline inside one becomes a space. An empty entry is kept,
  // hence the ": : " in the last case, and "last\n" leaves a space at the end.
  const Case cases[] = {
      {"top error only",
       {"Interrupted system call (os error 4)"},
       "Interrupted system call (os error 4)"},
      {"one cause",
       {"failed to bind a UDP socket", "Permission denied (os error 13)"},
       "failed to bind a UDP socket: Permission denied (os error 13)"},
      {"several lines", {"top", "first\nsecond", "", "last\n"}, "top: first second: : last "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A backtrace is for the report on stderr, not for the one-line summary.
    EXPECT_EQ(ErrorReport(c.chain, "   0: main\n").summary(), c.expected);
  }
}

TEST(ErrorReportDeathTest, ExitsWithStatusOneAfterPrintingTheReport) {
  const ErrorReport report({"failed to bind a UDP socket", "Permission denied (os error 13)"},
                           std::nullopt);
  // The call ends the process, so the test framework runs it in a child and matches the pattern
  // against what that wrote to stderr. The anchors rule out extra output on either side, and the
  // parentheses are escaped because the text is a regular expression.
  EXPECT_EXIT(exit_with_report(report), testing::ExitedWithCode(1),
              "^Error: failed to bind a UDP socket\n\nCaused by:\n    Permission denied \\(os "
              "error 13\\)\n$");
}

}  // namespace
}  // namespace quillpost
