// Datagrams relayed by the built program to the private server: what it echoes, what it
// reports, and what lands in the server's tables.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/common/bytes.hpp"
#include "e2e/relay_harness.hpp"
#include "support/test_bytes.hpp"

namespace quillpost {
namespace {

using namespace std::string_literals;
using test::ProcessResult;
using test::RunningRelay;
using test::ScratchTable;

using test::datagram_limit;

// A value as LOWER(HEX(v)) shows it.
std::string hex(std::string_view value) {
  return test::hex(client::as_bytes(value), "");
}

// An INSERT of one string value into `table`, padded with the value's letters to `size` bytes.
std::string insert_of_size(const std::string& table, std::size_t size) {
  return test::statement_of_size("INSERT INTO " + table + " (v) VALUES ('", "')", size);
}

class RelayEndToEnd : public test::MariaDbTest {
 protected:
  // One connection is enough for one datagram at a time, and opens quickly.
  std::string connection_string(std::string_view more_parameters = "") const {
    std::string parameters = "pool_min=1";
    // The separator goes in only with something to append: compress=true gives
    // pool_min=1&compress=true, and no argument gives plain pool_min=1.
    if (!more_parameters.empty()) parameters.append("&").append(more_parameters);
    return server().tcp_connection_string(parameters);
  }
};

// The same three statements must leave the same output and rows over each kind of connection. The
// SELECT in the middle returns a row that must show up in neither stream, and the INSERT after it
// checks that the relay still works once that result has been dropped.
TEST_F(RelayEndToEnd, RunsStatementsSilentlyOverEveryKindOfConnection) {
  struct Case {
    const char* name;
    std::string connection_string;
  };
  const Case cases[] = {
      {"tcp, then the server's socket", connection_string()},
      {"tcp only", connection_string("prefer_socket=false")},
      {"unix socket", server().socket_connection_string("pool_min=1")},
      {"compressed", connection_string("compress=true")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop because the check for exactly two rows needs each case to start with
    // an empty table.
    ScratchTable table(server(), "relay_silent", "(id SERIAL, v TEXT)");
    RunningRelay relay = RunningRelay::start(c.connection_string);
    relay.send("INSERT INTO relay_silent (v) VALUES ('first')");
    relay.send("SELECT * FROM relay_silent");
    relay.send("INSERT INTO relay_silent (v) VALUES ('second')");
    relay.settle();
    const ProcessResult result = relay.stop();

    EXPECT_EQ(result.stdout_text,
              "INSERT INTO relay_silent (v) VALUES ('first')\n"
              "SELECT * FROM relay_silent\n"
              "INSERT INTO relay_silent (v) VALUES ('second')\n");
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_EQ(table.query("SELECT v FROM relay_silent ORDER BY id"), "first\nsecond");
  }
}

// Each datagram is followed by an INSERT of 'next', which must be served whatever came before.
TEST_F(RelayEndToEnd, HandlesEachDatagramAndGoesOnWithTheNext) {
  const std::string next = "INSERT INTO relay_each (v) VALUES ('next')";
  struct Case {
    const char* name;
    std::string datagram;
    // Valid UTF-8 is echoed with a newline added even when the server refuses it; text that is not
    // valid UTF-8 is not echoed, so this is empty.
    std::string expected_stdout;
    // An error in the first result is reported, while the two cases that fail in a later result
    // expect nothing here.
    std::string expected_stderr;
    std::string expected_rows;  // LOWER(HEX(v)) of every row, in insertion order
  };
  // The index in a UTF-8 error counts the valid bytes before the fault: 1 after the letter a, 8
  // after SELECT, a space and a quote. The surrogate faults at its first byte, as 0xED may not be
  // followed by 0xA0. The s suffix keeps what follows a NUL, which a plain literal would lose on
  // conversion to std::string, and the literal is split after \xff because the escape would
  // otherwise take b as another hex digit. Inserting two rows is what makes the scalar subquery
  // after them fail.
  const Case cases[] = {
      {"rows returned and dropped", "SELECT 1, 'two' UNION SELECT 3, 'four'",
       "SELECT 1, 'two' UNION SELECT 3, 'four'\n", "", hex("next")},
      {"refused by the server", "SELEC 1", "SELEC 1\n",
       "MySqlError { ERROR 1064 (42000): You have an error in your SQL syntax; check the manual "
       "that corresponds to your MariaDB server version for the right syntax to use near "
       "'SELEC 1' at line 1 }\n",
       hex("next")},
      {"empty datagram", "", "\n", "MySqlError { ERROR 1065 (42000): Query was empty }\n",
       hex("next")},
      {"newlines kept", "INSERT INTO relay_each (v)\nVALUES ('a\nb')\n",
       "INSERT INTO relay_each (v)\nVALUES ('a\nb')\n\n", "", hex("a\nb") + "\n" + hex("next")},
      {"NUL byte reaches the server", "INSERT INTO relay_each (v) VALUES ('a\0b')"s,
       "INSERT INTO relay_each (v) VALUES ('a\0b')\n"s, "", hex("a\0b"s) + "\n" + hex("next")},
      {"second statement fails while draining",
       "INSERT INTO relay_each (v) VALUES ('first'); SELECT * FROM relay_missing",
       "INSERT INTO relay_each (v) VALUES ('first'); SELECT * FROM relay_missing\n", "",
       hex("first") + "\n" + hex("next")},
      {"a later result ends in an error",
       "INSERT INTO relay_each (v) VALUES ('a'), ('b'); SELECT (SELECT v FROM relay_each)",
       "INSERT INTO relay_each (v) VALUES ('a'), ('b'); SELECT (SELECT v FROM relay_each)\n", "",
       hex("a") + "\n" + hex("b") + "\n" + hex("next")},
      {"first result ends in an error", "EXPLAIN SELECT nosuch FROM relay_each",
       "EXPLAIN SELECT nosuch FROM relay_each\n",
       "MySqlError { ERROR 1054 (42S22): Unknown column 'nosuch' in 'SELECT' }\n", hex("next")},
      {"invalid byte",
       "a\xff"
       "b",
       "", "failed to read input text: invalid utf-8 sequence of 1 bytes from index 1\n",
       hex("next")},
      {"encoded surrogate", "\xed\xa0\x80", "",
       "failed to read input text: invalid utf-8 sequence of 1 bytes from index 0\n", hex("next")},
      {"ends inside a character", "SELECT '\xf0\x9f\x98", "",
       "failed to read input text: incomplete utf-8 byte sequence from index 8\n", hex("next")},
      {"multi-byte characters",
       "INSERT INTO relay_each (v) VALUES ('\xe2\x82\xac \xf0\x9f\x98\x80')",
       "INSERT INTO relay_each (v) VALUES ('\xe2\x82\xac \xf0\x9f\x98\x80')\n", "",
       hex("\xe2\x82\xac \xf0\x9f\x98\x80") + "\n" + hex("next")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A binary column stores NUL and other bytes as sent, and reading it back as hex keeps a line
    // feed in a value apart from the newline between rows.
    ScratchTable table(server(), "relay_each", "(id SERIAL, v LONGBLOB)");
    RunningRelay relay = RunningRelay::start(connection_string());
    relay.send(c.datagram);
    relay.send(next);
    relay.settle();
    const ProcessResult result = relay.stop();

    EXPECT_EQ(result.stdout_text, c.expected_stdout + next + "\n");
    EXPECT_EQ(result.stderr_text, c.expected_stderr);
    // For the case with newlines kept this is 610a62, a newline, then 6e657874 for the INSERT that
    // followed.
    EXPECT_EQ(table.query("SELECT LOWER(HEX(v)) FROM relay_each ORDER BY id"), c.expected_rows);
  }
}

TEST_F(RelayEndToEnd, EchoesBeforeItReportsTheServersError) {
  ScratchTable table(server(), "relay_order", "(v TEXT)");
  // Merged puts both streams into stdout_text, so their relative order can be checked: the error
  // must stand after its own echo and before the next one.
  RunningRelay relay = RunningRelay::start(connection_string(), test::Streams::Merged);
  relay.send("INSERT INTO relay_order VALUES (1, 2)");
  relay.send("INSERT INTO relay_order VALUES (3)");
  relay.settle();
  const ProcessResult result = relay.stop();

  EXPECT_EQ(result.stdout_text,
            "INSERT INTO relay_order VALUES (1, 2)\n"
            "MySqlError { ERROR 1136 (21S01): Column count doesn't match value count at row 1 }\n"
            "INSERT INTO relay_order VALUES (3)\n");
  EXPECT_EQ(table.query("SELECT v FROM relay_order"), "3");
}

TEST_F(RelayEndToEnd, HandlesTheFirst8192BytesOfADatagram) {
  const std::string whole = insert_of_size("relay_size", datagram_limit);
  // Past the limit the text is no longer valid SQL: only the cut keeps the statement whole.
  const std::string longer = whole + " and more that the server would refuse";
  struct Case {
    const char* name;
    std::string datagram;
  };
  const Case cases[] = {{"exactly 8192 bytes", whole}, {"longer, cut to 8192 bytes", longer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchTable table(server(), "relay_size", "(v TEXT)");
    RunningRelay relay = RunningRelay::start(connection_string());
    relay.send(c.datagram);
    relay.settle();
    const ProcessResult result = relay.stop();

    // The echo is cut as well: both cases expect the same 8192 bytes and a newline.
    EXPECT_EQ(result.stdout_text, whole + "\n");
    EXPECT_EQ(result.stderr_text, "");
    // The opening quote is at index 35, and the 3 stands for that quote, the closing quote and the
    // parenthesis: 8192 - 35 - 3 = 8154 letters.
    const std::size_t value_length = datagram_limit - whole.find('\'') - 3;
    EXPECT_EQ(table.query("SELECT LENGTH(v) FROM relay_size"), std::to_string(value_length));
  }
}

TEST_F(RelayEndToEnd, ReportsACharacterCutAtTheLimitAsIncomplete) {
  // The euro sign's three bytes start at index 8191: the cut keeps only the first.
  const std::string head = "SELECT '";
  // After the 8 bytes of head, 8183 letters bring the text to 8191 bytes; the euro sign and the
  // closing quote make it 8195, the limit plus 3.
  const std::string datagram =
      head + std::string(datagram_limit - 1 - head.size(), 'x') + "\xe2\x82\xac'";
  ASSERT_EQ(datagram.size(), datagram_limit + 3);
  RunningRelay relay = RunningRelay::start(connection_string());
  relay.send(datagram);
  relay.settle();
  const ProcessResult result = relay.stop();

  // The cut comes before the UTF-8 check: the lone 0xE2 left at the end could start a character,
  // so it is reported as incomplete, not invalid, and nothing is echoed.
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text,
            "failed to read input text: incomplete utf-8 byte sequence from index 8191\n");
}

}  // namespace
}  // namespace quillpost
