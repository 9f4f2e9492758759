// Statements pipelined on one connection: a burst relayed 16 deep prints the same lines in the
// same order and stores the same rows as the same burst relayed one datagram at a time, over
// every kind of connection; a large result ahead of full datagrams does not stall the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/held_socket.hpp"
#include "e2e/relay_harness.hpp"
#include "support/tls_mariadb.hpp"

namespace quillpost {
namespace {

using test::MariaDbServer;
using test::ProcessResult;
using test::RunningRelay;
using test::ScratchTable;
using test::Streams;

constexpr const char* load_datagram =
    "LOAD DATA LOCAL INFILE '/nonexistent/pipe_rows.txt' INTO TABLE pipe_loaded";
// A login without CLIENT_LOCAL_FILES, as every pipelined one is, gets the server's refusal
// where one at a time gets an empty file.
constexpr const char* load_refused =
    "MySqlError { ERROR 4166 (HY000): The used command is not allowed because the MariaDB server "
    "or client has disabled the local infile capability }\n";

const std::string insert_row = "INSERT INTO pipe_rows (id, v) VALUES ";

// Longer than the relay reads: the cut keeps a whole statement, which stores row 8.
std::string cut_datagram() {
  return test::statement_of_size(insert_row + "(8, '", "')", test::datagram_limit) +
         " and more past the limit";
}

// A datagram of every kind the relay treats apart, each after one that it holds up behind a
// slow statement, so that the rest arrive as one burst and queue for the pipeline.
std::vector<std::string> mixed_stream() {
  const std::string& insert = insert_row;
  return {
      "DO SLEEP(0.1)",
      insert + "(1, 'one'), (2, 'two')",
      insert + "(2, 'duplicate key')",
      insert + "(3, 'three')",
      "SELEC 4",
      insert + "(5, 'five'); " + insert + "(1, 'duplicate in the middle'); " + insert +
          "(6, 'not reached')",
      "CALL pipe_results()",
      "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "SELECT i, REPEAT('r', 100) FROM n",
      "SELECT * FROM pipe_missing",
      "INSERT INTO pipe_rows (id, v) VALUES (7, 'a\xff"
      "b')",
      cut_datagram(),
      "USE information_schema",
      insert + "(9, DATABASE())",
      load_datagram,
      insert + "(10, 'after the load')",
      "SET @carried = 'carried'",
      insert + "(11, IFNULL(@carried, 'fresh session'))",
      // The first role to give back: it runs alone, and its connection goes back to the pool.
      "SET ROLE pipe_role",
      insert + "(13, IFNULL(CURRENT_ROLE(), 'no role'))",
      "",
      insert + "(12, 'last')",
  };
}

// What one run printed and stored.
struct StreamRun {
  std::string stdout_text;
  std::string stderr_text;
  std::string rows;
};

// `text` without its lines equal to `line`, and how many there were.
std::pair<std::string, int> without_line(const std::string& text, const std::string& line) {
  std::string kept;
  int removed = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view current(text.data() + start, end - start);
    if (current == line)
      ++removed;
    else
      kept += current;
    start = end;
  }
  return {kept, removed};
}

// The objects the mixed stream needs on one server, made for as long as this lives.
class MixedStream {
 public:
  explicit MixedStream(const MariaDbServer& target)
      : target_(target),
        procedure_(target,
                   "DELIMITER //\nCREATE PROCEDURE " + target.db +
                       ".pipe_results() BEGIN SELECT 1 AS a; SELECT 2 AS b, 'two' AS c UNION "
                       "SELECT 3, 'three'; INSERT INTO " +
                       target.db + ".pipe_rows (id, v) VALUES (20, 'called'); END//\nDELIMITER ;",
                   "DROP PROCEDURE IF EXISTS " + target.db + ".pipe_results"),
        role_(target,
              "CREATE ROLE pipe_role; GRANT pipe_role TO '" + target.user + "'@'localhost', '" +
                  target.user + "'@'127.0.0.1'",
              "DROP ROLE IF EXISTS pipe_role") {}

  // What the stream stores: the cut datagram's value fills it up to the limit, the statement
  // after a USE runs in the configured database, and no datagram sees another's session.
  std::string expected_rows() const {
    const std::size_t cut_value = test::datagram_limit - cut_datagram().find('\'') - 3;
    return "1\tone\n2\ttwo\n3\tthree\n5\tfive\n8\t" + std::to_string(cut_value) + " bytes\n9\t" +
           target_.db +
           "\n10\tafter the load\n11\tfresh session\n12\tlast\n13\tno "
           "role\n20\tcalled\nloaded 0";
  }

  // Relays the stream on fresh tables.
  StreamRun run(const std::string& connection_string, Streams streams) const {
    ScratchTable rows(target_, "pipe_rows", "(id INT PRIMARY KEY, v TEXT)");
    ScratchTable loaded(target_, "pipe_loaded", "(n INT)");
    RunningRelay relay = RunningRelay::start(connection_string, streams);
    for (const std::string& datagram : mixed_stream()) relay.send(datagram);
    relay.settle();
    const ProcessResult result = relay.stop();
    return {result.stdout_text, result.stderr_text,
            rows.query("SELECT id, IF(LENGTH(v) > 20, CONCAT(LENGTH(v), ' bytes'), v) FROM "
                       "pipe_rows ORDER BY id") +
                "\nloaded " + loaded.query("SELECT COUNT(*) FROM pipe_loaded")};
  }

  // Runs the stream one at a time and 16 deep, with the streams separate, merged, and merged
  // into the journal, and compares: the one difference is the refused LOAD DATA LOCAL, whose line
  // comes right after its echo, and the datagram behind it runs.
  void expect_same_at_depth_16(const std::string& connection_string) const {
    struct Mode {
      const char* name;
      Streams streams;
      // What starts an echo and the refusal: the journal's priorities on a stream into it.
      const char* echo_prefix;
      const char* refusal_prefix;
    };
    const Mode modes[] = {
        {"separate streams", Streams::Separate, "", ""},
        {"merged streams", Streams::Merged, "", ""},
        {"one stream into the journal", Streams::Journal, "<6>", "<4>"},
    };
    for (const Mode& mode : modes) {
      SCOPED_TRACE(mode.name);
      const StreamRun one = run(connection_string, mode.streams);
      const StreamRun piped = run(connection_string + "&pipeline_depth=16", mode.streams);
      EXPECT_EQ(piped.rows, one.rows);
      EXPECT_EQ(one.rows, expected_rows());
      const std::string refusal = mode.refusal_prefix + std::string(load_refused);
      if (mode.streams == Streams::Separate) {
        EXPECT_EQ(piped.stdout_text, one.stdout_text);
        const auto [others, refusals] = without_line(piped.stderr_text, refusal);
        EXPECT_EQ(others, one.stderr_text);
        EXPECT_EQ(refusals, 1) << piped.stderr_text;
      } else {
        std::string expected = one.stdout_text;
        const std::string echo = mode.echo_prefix + std::string(load_datagram) + "\n";
        const std::size_t at = expected.find(echo);
        ASSERT_NE(at, std::string::npos) << expected;
        expected.insert(at + echo.size(), refusal);
        EXPECT_EQ(piped.stdout_text, expected);
      }
    }
  }

 private:
  const MariaDbServer& target_;
  test::ScratchObjects procedure_;
  test::ScratchObjects role_;
};

class PipelineEndToEnd : public test::MariaDbTest {};

TEST_F(PipelineEndToEnd, BurstPrintsAndStoresWhatItDoesOneAtATime) {
  const MixedStream stream(server());
  struct Case {
    const char* name;
    std::string connection_string;
  };
  const Case cases[] = {
      {"tcp", server().tcp_connection_string("pool_min=1&prefer_socket=false")},
      {"unix socket", server().socket_connection_string("pool_min=1")},
      {"compressed",
       server().tcp_connection_string("pool_min=1&prefer_socket=false&compress=true")},
      {"several connections open", server().tcp_connection_string("pool_min=4")},
      {"no ping on borrowing", server().tcp_connection_string("pool_min=1&check_health=false")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream.expect_same_at_depth_16(c.connection_string);
  }
}

TEST_F(PipelineEndToEnd, BurstOverTlsPrintsAndStoresWhatItDoesOneAtATime) {
  test::TlsMariaDb tls(server());
  ASSERT_TRUE(tls.started().ok()) << tls.started().output;
  const MixedStream stream(tls.server());
  const std::string verified =
      "pool_min=1&prefer_socket=false&ssl_mode=verify_identity&ssl_ca=" + tls.ca_file();
  for (const std::string& parameters : {verified, verified + "&compress=true"}) {
    SCOPED_TRACE(parameters);
    stream.expect_same_at_depth_16(tls.server().tcp_connection_string(parameters));
  }
}

// The server writes a result far larger than the socket's buffers while statements of full
// datagrams wait to be written behind it: a relay that blocked on writing would wait for the
// server, which waits for the relay to read, until the server gives up. The socket's queue is
// made large enough to hold the whole burst, which the relay takes only as the pipeline frees.
TEST_F(PipelineEndToEnd, LargeResultAheadOfFullDatagramsDoesNotStall) {
  constexpr int inserts = 200;
  struct Case {
    const char* name;
    std::string connection_string;
  };
  const Case cases[] = {
      {"unix socket", server().socket_connection_string("pool_min=1&pipeline_depth=64")},
      {"compressed tcp", server().tcp_connection_string(
                             "pool_min=1&prefer_socket=false&compress=true&pipeline_depth=64")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchTable table(server(), "pipe_large", "(id INT PRIMARY KEY, v TEXT)");
    test::HeldSocket socket(8 << 20);
    RunningRelay relay = RunningRelay::launch(
        test::socket_activated(test::relay_options(socket.port(), c.connection_string), socket),
        socket.port());
    ASSERT_TRUE(relay.wait_until_bound());

    // 40 MiB of rows.
    const std::string large = "SELECT REPEAT('r', 1024) FROM seq_1_to_40960";
    relay.send(large);
    std::string expected = large + "\n";
    for (int id = 1; id <= inserts; ++id) {
      const std::string insert = test::statement_of_size(
          "INSERT INTO pipe_large (id, v) VALUES (" + std::to_string(id) + ", '", "')",
          test::datagram_limit);
      relay.send(insert);
      expected += insert + "\n";
    }
    relay.settle();
    const ProcessResult result = relay.stop();

    // Compared whole, but without printing 1.6 MB of echoes when they differ.
    EXPECT_TRUE(result.stdout_text == expected)
        << "standard output differs from the echoes from byte "
        << std::mismatch(expected.begin(), expected.end(), result.stdout_text.begin(),
                         result.stdout_text.end())
                   .first -
               expected.begin();
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_EQ(table.query("SELECT COUNT(*), MIN(id), MAX(id) FROM pipe_large"),
              std::to_string(inserts) + "\t1\t" + std::to_string(inserts));
  }
}

}  // namespace
}  // namespace quillpost
