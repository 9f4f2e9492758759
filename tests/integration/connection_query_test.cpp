// Queries against the private MariaDB server: several statements in one text, LOCAL
// INFILE, rows above the initial packet limit, compression, and a large reply drained in
// bounded memory.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "connection_helpers.hpp"
#include "support/mariadb.hpp"

namespace quillpost::test {
namespace {

using client::QueryReply;
using client::ServerConnection;

// Each call of next_row until the reply is done: a row's first value, "end", or an error.
std::vector<std::string> read_to_done(QueryReply& reply) {
  std::vector<std::string> out;
  while (reply.state() != QueryReply::State::Done) {
    auto row = reply.next_row();
    if (!row)
      out.push_back(row.error().text());
    else if (!*row)
      out.push_back("end");
    else
      out.push_back((**row)[0] ? std::string(client::as_text(*(**row)[0])) : "NULL");
  }
  return out;
}

// A field of /proc/self/status in kB.
long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class ConnectionQuery : public MariaDbTest {
 protected:
  // A connection over TCP with the parameters; nullopt (and a test failure) when it fails.
  std::optional<ServerConnection> connect(std::string_view parameters = "") {
    std::string all = "prefer_socket=false";
    if (!parameters.empty()) {
      all += '&';
      all += parameters;
    }
    auto connection = open_connection(server().tcp_connection_string(all));
    EXPECT_EQ(error_text(connection), "");
    if (!connection) return std::nullopt;
    return std::move(*connection);
  }
};

TEST_F(ConnectionQuery, RunsSeveralStatementsAndStopsAtTheFirstRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
    std::vector<std::string> read;
  };
  const Case cases[] = {
      {"two results", "SELECT 1; SELECT 2", "", {"1", "end", "2", "end"}},
      {"statement without result between",
       "SELECT 1; DO 0; SELECT 3",
       "",
       {"1", "end", "end", "3", "end"}},
      {"second statement refused",
       "SELECT 1; SELEC 2",
       "",
       {"1", "end",
        "MySqlError { ERROR 1064 (42000): You have an error in your SQL syntax; check the manual "
        "that corresponds to your MariaDB server version for the right syntax to use near "
        "'SELEC 2' at line 1 }"}},
      {"first statement refused",
       "SELEC 1; SELECT 2",
       "MySqlError { ERROR 1064 (42000): You have an error in your SQL syntax; check the manual "
       "that corresponds to your MariaDB server version for the right syntax to use near 'SELEC "
       "1; SELECT 2' at line 1 }",
       {}},
      {"empty text", "", "MySqlError { ERROR 1065 (42000): Query was empty }", {}},
  };
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    auto connection = connect(compressed ? "compress=true" : "");
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->stream().compressed(), compressed);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto reply = connection->query(c.text);
      EXPECT_EQ(error_text(reply), c.error);
      if (reply) {
        EXPECT_EQ(read_to_done(*reply), c.read);
      }
      // Whatever happened, the connection is ready for the next statement.
      EXPECT_EQ(scalar(*connection, "SELECT 'next'"), "next");
    }
  }
}

// The client installs no LOCAL INFILE handler: it answers the server's request for a file
// with an empty one, so nothing is loaded and the file is never even opened.
TEST_F(ConnectionQuery, AnswersLocalInfileWithoutReadingTheFile) {
  char dir_template[] = "/tmp/conn-infile-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/rows.txt";
  std::ofstream(path) << "1\n2\n3\n";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_ACCESS), 0);

  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    auto connection = connect(compressed ? "compress=true" : "");
    ASSERT_TRUE(connection);
    ASSERT_EQ(scalar(*connection, "CREATE OR REPLACE TABLE infile_target (n INT)"), "<no row>");
    EXPECT_EQ(scalar(*connection, "LOAD DATA LOCAL INFILE '" + path + "' INTO TABLE infile_target"),
              "<no row>");
    EXPECT_EQ(scalar(*connection, "SELECT COUNT(*) FROM infile_target"), "0");
    (void)scalar(*connection, "DROP TABLE infile_target");
  }

  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the file was opened or read";
  ::close(watch);
  std::remove(path.c_str());
  ::rmdir(dir_template);
}

TEST_F(ConnectionQuery, AcceptsARowAboveTheInitialPacketLimitAfterSetup) {
  constexpr std::size_t five_mib = 5 * 1024 * 1024;
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    auto connection = connect(compressed ? "compress=true" : "");
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->stream().max_packet_size(), 67108864u);
    auto reply = connection->query("SELECT REPEAT('x', " + std::to_string(five_mib) + ")");
    ASSERT_EQ(error_text(reply), "");
    auto row = reply->next_row();
    ASSERT_EQ(error_text(row), "");
    ASSERT_TRUE(*row);
    EXPECT_EQ((**row)[0]->size(), five_mib);
    reply->drain();
    EXPECT_EQ(scalar(*connection, "SELECT 'next'"), "next");
  }
}

// A million rows go through one packet at a time: the peak resident size while draining
// stays close to where it started, far below the reply's size (about 12 MB plain).
TEST_F(ConnectionQuery, DrainsAMillionRowsInBoundedMemory) {
  constexpr long allowed_growth_kb = 4096;
  struct Case {
    const char* name;
    std::string parameters;
    std::string text;
  };
  const Case cases[] = {
      {"plain, a million rows", "", "SELECT seq FROM seq_1_to_1000000"},
      {"compressed, wide rows", "compress=true",
       "SELECT seq, REPEAT('y', 200) FROM seq_1_to_100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect(c.parameters);
    ASSERT_TRUE(connection);
    // Warm the buffers with a short reply of the same shape.
    (void)scalar(*connection, "SELECT seq, REPEAT('y', 200) FROM seq_1_to_10");
    auto reply = connection->query(c.text);
    ASSERT_EQ(error_text(reply), "");

    std::ofstream("/proc/self/clear_refs") << "5";  // peak resident size back to current
    const long before_kb = status_kb("VmRSS");
    reply->drain();
    const long peak_kb = status_kb("VmHWM");
    EXPECT_EQ(reply->state(), QueryReply::State::Done);
    EXPECT_LT(peak_kb - before_kb, allowed_growth_kb);
    RecordProperty(std::string("peak_growth_kb_") + (c.parameters.empty() ? "plain" : "compressed"),
                   std::to_string(peak_kb - before_kb));
    EXPECT_EQ(scalar(*connection, "SELECT 'next'"), "next");
  }
}

}  // namespace
}  // namespace quillpost::test
