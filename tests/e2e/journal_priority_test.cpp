// The relay's lines when its standard streams go to the journal: each starts with its syslog
// priority, which the journal takes off, so that the text shown stays the same. No journal
// runs where these tests run: a pipe named in JOURNAL_STREAM stands in for its stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/relay_harness.hpp"

namespace quillpost {
namespace {

using test::ProcessOptions;
using test::ProcessResult;
using test::RunningRelay;
using test::Streams;

// What the journal keeps of each line: the text after a leading "<N>".
std::string without_priorities(const std::string& text) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + start, end - start);
    if (line.size() >= 3 && line[0] == '<' && line[2] == '>') line.remove_prefix(3);
    kept += line;
    start = end;
  }
  return kept;
}

class JournalPriorityEndToEnd : public test::MariaDbTest {};

TEST_F(JournalPriorityEndToEnd, PrefixesEachLineWithItsPriority) {
  const std::string syntax_error =
      "MySqlError { ERROR 1064 (42000): You have an error in your SQL syntax; check the manual "
      "that corresponds to your MariaDB server version for the right syntax to use near ";
  struct Case {
    const char* name;
    Streams streams;
    std::vector<std::string> environment;
    std::string expected;
  };
  const Case cases[] = {
      {"both streams to the journal",
       Streams::Journal,
       {},
       "<6>DO 1\n"
       "<4>failed to read input text: invalid utf-8 sequence of 1 bytes from index 0\n"
       "<6>SELEKT 1\n"
       "<4>" +
           syntax_error +
           "'SELEKT 1' at line 1 }\n"
           "<6><3>DO 2\n"
           "<4>" +
           syntax_error +
           "'<3>DO 2' at line 1 }\n"
           "<6>DO\n<6>3\n"
           "<6>\n"
           "<4>MySqlError { ERROR 1065 (42000): Query was empty }\n"},
      {"JOURNAL_STREAM naming another file",
       Streams::Merged,
       {"JOURNAL_STREAM=0:0"},
       "DO 1\n"
       "failed to read input text: invalid utf-8 sequence of 1 bytes from index 0\n"
       "SELEKT 1\n" +
           syntax_error +
           "'SELEKT 1' at line 1 }\n"
           "<3>DO 2\n" +
           syntax_error +
           "'<3>DO 2' at line 1 }\n"
           "DO\n3\n"
           "\n"
           "MySqlError { ERROR 1065 (42000): Query was empty }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = test::free_udp_port();
    ProcessOptions options =
        test::relay_options(port, server().tcp_connection_string("pool_min=1"));
    options.environment.insert(options.environment.end(), c.environment.begin(),
                               c.environment.end());
    RunningRelay relay = RunningRelay::launch(options, port, c.streams);
    ASSERT_TRUE(relay.wait_until_bound());
    for (const char* datagram : {"DO 1", "\xFF", "SELEKT 1", "<3>DO 2", "DO\n3", ""}) {
      relay.send(datagram);
    }
    relay.settle();
    const ProcessResult result = relay.stop();
    EXPECT_EQ(result.stdout_text, c.expected);
  }
}

// Every line of what the relay ends on is an error, and only the prefixes differ from the
// text written without a journal.
TEST_F(JournalPriorityEndToEnd, MarksEveryLineOfWhatItEndsOnAsAnError) {
  // Nothing listens on TCP port 1 of the loopback interface.
  const std::string no_server = "mysql://" + server().user + "@127.0.0.1:1/" + server().db;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_status;
  };
  const Case cases[] = {
      {"exit report", {"-c", no_server}, 1},
      {"exit report with a backtrace", {"-c", no_server}, 1},
      {"usage error", {"--port", "x", "-c", no_server}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain;
    for (Streams streams : {Streams::Merged, Streams::Journal}) {
      ProcessOptions options;
      options.program = QUILLPOST_BINARY;
      options.arguments = c.arguments;
      if (std::string_view(c.name).ends_with("backtrace")) {
        options.environment.push_back("QUILLPOST_BACKTRACE=1");
      }
      RunningRelay relay = RunningRelay::launch(options, 0, streams);
      const ProcessResult result = relay.wait();
      EXPECT_EQ(result.exit_status, c.exit_status);
      if (streams == Streams::Merged) {
        plain = result.stdout_text;
        continue;
      }
      ASSERT_TRUE(result.stdout_text.ends_with('\n')) << result.stdout_text;
      EXPECT_EQ(without_priorities(result.stdout_text), plain);
      std::size_t lines = 0;
      for (std::size_t start = 0; start < result.stdout_text.size();
           start = result.stdout_text.find('\n', start) + 1) {
        ++lines;
        EXPECT_EQ(result.stdout_text.substr(start, 3), "<3>") << result.stdout_text;
      }
      EXPECT_GE(lines, 3u);
    }
  }
}

}  // namespace
}  // namespace quillpost
