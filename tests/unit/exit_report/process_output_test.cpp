/*
 * Tests output meant for the systemd journal: writing text pieces to a descriptor with a priority
 * prefix on each line, recognising a stream by device and inode, and the prefix strings
 * themselves. The write tests use a real pipe, /dev/null and an invalid descriptor, while the
 * stream test fills in a stat structure by hand, so no journal has to be running.
 */
#include "main/exit_report/process_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/exit_report/journal_stream.hpp"
#include "support/allocations/allocation_count.hpp"

namespace quillpost {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Writes through write_pieces into a pipe and returns what came out.
std::string written(const std::vector<std::string_view>& pieces, std::string_view prefix) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // Room for the largest case.
  ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  // Nothing reads the pipe until this call returns, so the output has to fit the pipe's capacity;
  // otherwise the write would block forever.
  const auto result = write_pieces(ends[1], pieces, prefix);
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  // read reports the end with 0 only once the write end is closed, which is why that is done
  // before this loop.
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(result.has_value());
  return text;
}

TEST(WritePieces, StartsEveryLineWithThePrefixWhenOneIsGiven) {
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    std::string_view prefix;
    std::string expected;
  };
  const std::string many_lines(200, '\n');
  std::string many_prefixed;
  for (int i = 0; i < 200; ++i) many_prefixed += "<6>\n";
  // A prefix is due only when another byte follows: empty pieces add nothing, and none is written
  // after the last newline. In the NUL row the pieces "a\0b", "\0" and "\n" give three lines, the
  // third empty, so three prefixes.
  const Case cases[] = {
      {"no prefix: as it is", {"a\nb", "", "\n"}, "", "a\nb\n"},
      {"one line", {"DO 1", "", "\n"}, "<6>", "<6>DO 1\n"},
      {"an empty line", {"", "", "\n"}, "<6>", "<6>\n"},
      {"lines inside a piece", {"DO\n1\n\n2", "", "\n"}, "<6>", "<6>DO\n<6>1\n<6>\n<6>2\n"},
      {"a line across pieces",
       {"failed to read input text: ", "invalid", "\n"},
       "<4>",
       "<4>failed to read input text: invalid\n"},
      {"a piece that ends a line", {"a\n", "b", "\n"}, "<4>", "<4>a\n<4>b\n"},
      // The journal ends a line at a NUL byte as well.
      {"NUL bytes", {"a\0b"sv, "\0"sv, "\n"}, "<6>", "<6>a\0<6>b\0<6>\n"s},
      {"a report ending in a newline",
       {"Error: x\n\nCaused by:\n    y\n"},
       "<3>",
       "<3>Error: x\n<3>\n<3>Caused by:\n<3>    y\n"},
      {"more lines than one write gathers", {many_lines}, "<6>", many_prefixed},
      {"nothing", {"", ""}, "<6>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.pieces, c.prefix), c.expected);
  }
}

TEST(WritePieces, AllocatesNothingForAnyNumberOfLines) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // With the closing newline piece this makes 8193 lines. The string allocates before the first
  // count is taken.
  const std::string text(8192, '\n');
  const std::string_view pieces[] = {text, "", "\n"};
  const std::size_t before = test::allocation_count();
  const auto result = write_pieces(fd, pieces, "<6>");
  // Taken before the assertions, so that only allocations made during write_pieces are counted.
  const std::size_t allocations = test::allocation_count() - before;
  ::close(fd);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(allocations, 0u);
}

TEST(WritePieces, ReportsTheErrorNumber) {
  const std::string_view pieces[] = {"DO 1", "\n"};
  EXPECT_EQ(write_pieces(-1, pieces, "<6>"), std::unexpected(EBADF));
  EXPECT_EQ(write_pieces(-1, pieces), std::unexpected(EBADF));
}

TEST(JournalStream, MatchesTheDeviceAndInodeOfTheStream) {
  struct stat status {};
  status.st_dev = 2049;
  status.st_ino = 123456789;
  struct Case {
    const char* name;
    std::optional<std::string_view> variable;
    bool expected;
  };
  // Only two unsigned decimal numbers joined by one colon can match. Signs, spaces and further
  // fields make the answer false instead of being skipped.
  const Case cases[] = {
      {"its device and inode", "2049:123456789", true},
      {"unset", std::nullopt, false},
      {"another inode", "2049:123456788", false},
      {"another device", "2048:123456789", false},
      {"empty", "", false},
      {"no colon", "2049123456789", false},
      {"nothing after the colon", "2049:", false},
      {"nothing before the colon", ":123456789", false},
      {"a sign", "+2049:123456789", false},
      {"more after the inode", "2049:123456789:1", false},
      {"spaces", "2049: 123456789", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_journal_stream(c.variable, status), c.expected);
  }
}

TEST(PriorityPrefix, NamesTheSyslogLevels) {
  EXPECT_EQ(priority_prefix(LogPriority::Error), "<3>");
  EXPECT_EQ(priority_prefix(LogPriority::Warning), "<4>");
  EXPECT_EQ(priority_prefix(LogPriority::Info), "<6>");
}

}  // namespace
}  // namespace quillpost
