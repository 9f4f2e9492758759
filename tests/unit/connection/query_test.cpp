// COM_QUERY and the reading of its reply against a scripted peer: heads, rows, end
// markers, further results, LOCAL INFILE requests, and every way the reply can break.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "client/common/command_bytes.hpp"
#include "client/query/query_reply.hpp"
#include "scripted_connection.hpp"
#include "support/allocations/allocation_count.hpp"

namespace quillpost::test {
namespace {

using client::COM_QUERY;
using client::QueryReply;
using namespace std::literals;

constexpr std::uint16_t more_results = 0x000A;  // SERVER_MORE_RESULTS_EXISTS and autocommit

Bytes query_packet(std::string_view text) {
  return command_packet(COM_QUERY, text);
}

// A script that ends with a further query answered by OK: run at the end of a test, it
// shows that the reply before it left nothing behind on the connection.
Script& then_clean_query(Script& script) {
  // Numbering starts again at 0 with each command, so the query is packet 0 and its OK packet 1. A
  // client that still carried the count of the previous reply would fail here.
  return script.expect_packet(0, query_packet("SELECT 2")).send_packet(1, ok_packet());
}

// Client side of then_clean_query, to be called once the earlier reply has been read or destroyed.
// A failed ASSERT_EQ returns from this helper only: the failed reply is not dereferenced, but the
// calling test runs on.
void expect_clean_query(ServerConnection& connection) {
  auto reply = connection.query("SELECT 2");
  ASSERT_EQ(error_text(reply), "");
  EXPECT_EQ(reply->state(), QueryReply::State::EmptyResult);
}

// Reads the reply to its end: what each next_row gave, one entry per call: a row's values
// joined by "|" (NULL as "NULL"), "end" for the end-of-result answer, or an error's text.
std::vector<std::string> read_to_done(QueryReply& reply) {
  std::vector<std::string> out;
  // An error does not stop the loop, only State::Done does. The tests thereby also check that a
  // reply reaches Done after a failure; one stuck in another state would add entries or never end.
  while (reply.state() != QueryReply::State::Done) {
    auto row = reply.next_row();
    if (!row) {
      out.push_back(row.error().text());
    } else if (!*row) {
      out.push_back("end");
    } else {
      std::string joined;
      for (const auto& value : **row) {
        if (!joined.empty()) joined += "|";
        joined += value ? std::string(client::as_text(*value)) : "NULL";
      }
      out.push_back(joined);
    }
  }
  return out;
}

// If query() waited for anything beyond packet 5, client and server would wait for each other,
// because packet 6 is only sent once the raw bytes "go" have arrived.
TEST(Query, ReturnsOnceTheColumnsAndTheirEndHaveArrived) {
  Script script = logged_in();
  script.expect_packet(0, query_packet("SELECT a, b, c"))
      .send_packet(1, column_count_packet(3))
      .send_packet(2, column_definition({.name = "a"}))
      .send_packet(3, column_definition({.name = "b"}))
      .send_packet(4, column_definition({.name = "c"}))
      // Whatever follows the definitions is taken as their EOF without being looked at.
      .send_packet(5, Bytes{0x42, 0x42})
      // The rows are held back until the client has shown that query() returned.
      .expect_raw(bytes_of("go"))
      .send_packet(6, text_row({"1", std::nullopt, "3"}))
      .send_packet(7, eof_packet());
  then_clean_query(script);
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    auto connection = connect_logged_in(*server);
    ASSERT_TRUE(connection);
    auto reply = connection->query("SELECT a, b, c");
    ASSERT_EQ(error_text(reply), "");
    EXPECT_EQ(reply->state(), QueryReply::State::InResultSet);
    ASSERT_EQ(reply->columns().size(), 3u);
    EXPECT_EQ(reply->columns()[2].name, "c");
    // Written to the socket directly, as "go" is no packet: it has no header and takes no sequence
    // number. MSG_NOSIGNAL turns a vanished peer into a failed assertion instead of a SIGPIPE that
    // would kill the test process.
    ASSERT_EQ(::send(connection->stream().native_handle(), "go", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(read_to_done(*reply), (std::vector<std::string>{"1|NULL|3", "end"}));
    expect_clean_query(*connection);
  }
  EXPECT_EQ(server->finish().failures, "");
}

// 0xFE opens both an EOF packet and a value with an 8-byte length, so the first byte cannot decide
// and the packet's size must. The rows here have 309 and 9 bytes, the marker has 7.
TEST(Query, TellsRowsStartingWith0xFEFromEndMarkers) {
  // A value of 300 bytes written with the 8-byte length form: the row starts with 0xFE.
  Bytes long_row{0xFE};
  // 300 is 0x012C, so the prefix is FE 2C 01 and six zero bytes; with its characters the row has 1
  // + 8 + 300 = 309 bytes.
  client::append_le(long_row, 300, 8);
  long_row.insert(long_row.end(), 300, 'x');
  // The shortest such row: 0xFE and a length of 0, 9 bytes.
  Bytes empty_value_row{0xFE, 0, 0, 0, 0, 0, 0, 0, 0};
  // An end marker may carry two bytes beyond the EOF fields and stay below 8.
  const Bytes seven_byte_end{0xFE, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};

  Script script = logged_in();
  script.expect_packet(0, query_packet("SELECT x"))
      .send_packet(1, column_count_packet(1))
      .send_packet(2, column_definition())
      .send_packet(3, eof_packet())
      .send_packet(4, long_row)
      .send_packet(5, empty_value_row)
      .send_packet(6, seven_byte_end);
  then_clean_query(script);
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    auto connection = connect_logged_in(*server);
    ASSERT_TRUE(connection);
    auto reply = connection->query("SELECT x");
    ASSERT_EQ(error_text(reply), "");
    EXPECT_EQ(read_to_done(*reply), (std::vector<std::string>{std::string(300, 'x'), "", "end"}));
    // The status is at offsets 3 and 4 of the marker, 02 00; the two extra bytes behind it must
    // not disturb it.
    EXPECT_EQ(connection->status_flags(), status_autocommit);
    expect_clean_query(*connection);
  }
  EXPECT_EQ(server->finish().failures, "");
}

// Sends "SELECT 1" to a scripted server that answers with `results` (from sequence number 1
// on), hands the reply to `check`, then expects the connection to take another query.
void answer_select_one(const std::function<void(Script&)>& results,
                       const std::function<void(ServerConnection&, QueryReply&)>& check) {
  Script script = logged_in();
  script.expect_packet(0, query_packet("SELECT 1"));
  // These packets must form one complete reply: one that the client left unread would be taken for
  // the answer to the closing query.
  results(script);
  then_clean_query(script);
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    auto connection = connect_logged_in(*server);
    ASSERT_TRUE(connection);
    {
      auto reply = connection->query("SELECT 1");
      ASSERT_EQ(error_text(reply), "");
      check(*connection, *reply);
    }
    expect_clean_query(*connection);
  }
  EXPECT_EQ(server->finish().failures, "");
}

TEST(Query, FollowsFurtherResultsAndEndsSilentlyOnTheirFailures) {
  struct Case {
    const char* name;
    std::function<void(Script&)> results;  // from sequence number 1 on
    std::vector<std::string> read;
  };
  // `seq` is a reference because one numbering runs through all results of a reply. In the first
  // case the set with "1" takes 1 to 5 (count, definition, EOF, row, EOF), the OK is 6 and the
  // last set takes 7 to 11.
  auto result_set = [](Script& s, std::uint8_t& seq, const char* value, std::uint16_t status) {
    append_result_set(s, seq, {ColumnFields{}}, {{value}}, status);
  };
  // An OK has no rows and reads as a lone "end", so the first case gives "1", "end" for the first
  // set, "end" for the OK and "3", "end" for the last set.
  const Case cases[] = {
      {"result set, OK, result set",
       [&](Script& s) {
         std::uint8_t seq = 1;
         result_set(s, seq, "1", more_results);
         s.send_packet(seq++, ok_packet({.status_flags = more_results}));
         result_set(s, seq, "3", status_autocommit);
       },
       {"1", "end", "end", "3", "end"}},
      {"second result refused",
       [&](Script& s) {
         std::uint8_t seq = 1;
         result_set(s, seq, "1", more_results);
         s.send_packet(seq, err_packet(1064, "42000", "syntax"));
       },
       {"1", "end", "MySqlError { ERROR 1064 (42000): syntax }"}},
      {"EOF of one byte",
       [&](Script& s) {
         // A lone 0xFE is short enough to be an end marker but holds neither warnings nor status,
         // so reading it fails; it must not be passed on as a row.
         s.send_packet(1, column_count_packet(1))
             .send_packet(2, column_definition())
             .send_packet(3, eof_packet())
             .send_packet(4, text_row({"1"}))
             .send_packet(5, Bytes{0xFE});
       },
       {"1", "IoError { can't parse: buf doesn't have enough data }"}},
      // A packet that does not parse leaves nothing trustworthy behind it: the reply ends
      // there even though the result before it announced another.
      {"row that does not parse after an announced result",
       [&](Script& s) {
         // The length byte 0x05 promises five bytes and only one follows. query() returns on the
         // OK, so that result's "end" is read before the error.
         s.send_packet(1, ok_packet({.status_flags = more_results}))
             .send_packet(2, column_count_packet(1))
             .send_packet(3, column_definition())
             .send_packet(4, eof_packet())
             .send_packet(5, Bytes{0x05, 'a'});
       },
       {"end", "IoError { can't parse: buf doesn't have enough data }"}},
      {"end marker too short after an announced result",
       [&](Script& s) {
         s.send_packet(1, ok_packet({.status_flags = more_results}))
             .send_packet(2, column_count_packet(1))
             .send_packet(3, column_definition())
             .send_packet(4, eof_packet())
             .send_packet(5, Bytes{0xFE, 0x00});
       },
       {"end", "IoError { can't parse: buf doesn't have enough data }"}},
      {"head that does not parse after an announced result",
       [&](Script& s) {
         // 0xFC says that a two-byte number follows, but only one byte is there.
         s.send_packet(1, ok_packet({.status_flags = more_results}))
             .send_packet(2, Bytes{0xFC, 0x01});
       },
       {"end", "IoError { failed to fill whole buffer }"}},
      {"column definition that does not parse after an announced result",
       [&](Script& s) {
         s.send_packet(1, ok_packet({.status_flags = more_results}))
             .send_packet(2, column_count_packet(1))
             .send_packet(3, column_definition({.catalog = "abc"}));
       },
       {"end", "IoError { Invalid catalog value in the column definition }"}},
      {"OK with unknown flags after an announced result",
       [&](Script& s) {
         // 0x800A is more_results with the bit 0x8000 added, and that bit makes the flags unknown.
         // The 0x0008 also in them must not make the client wait for a third result.
         s.send_packet(1, ok_packet({.status_flags = more_results}))
             .send_packet(2, ok_packet({.status_flags = 0x800A}));
       },
       {"end", "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000001010) }"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_select_one(c.results, [&](ServerConnection& connection, QueryReply& reply) {
      EXPECT_EQ(read_to_done(reply), c.read);
      // 0x0008 is the bit that announces a further result. It must be off after each case, also
      // where the last readable packet had set it; otherwise the connection would still seem to
      // owe a result.
      EXPECT_FALSE(connection.status_flags() & 0x0008);
    });
  }
}

// The relay reports a statement that fails after its columns were sent; what fails in a
// later result, or does not parse, is left to the drain, which drops it.
TEST(Query, FinishingTheFirstResultReturnsOnlyTheServersErrorInPlaceOfItsRows) {
  struct Case {
    const char* name;
    std::function<void(Script&)> results;  // from sequence number 1 on
    std::string error;
  };
  auto head = [](Script& s) {
    s.send_packet(1, column_count_packet(1))
        .send_packet(2, column_definition())
        .send_packet(3, eof_packet());
  };
  const Case cases[] = {
      {"error after a row",
       [&](Script& s) {
         head(s);
         s.send_packet(4, text_row({"1"})).send_packet(5, err_packet(1242, "21000", "subquery"));
       },
       "MySqlError { ERROR 1242 (21000): subquery }"},
      {"error in place of the first row",
       [&](Script& s) {
         head(s);
         s.send_packet(4, err_packet(1054, "42S22", "unknown column"));
       },
       "MySqlError { ERROR 1054 (42S22): unknown column }"},
      {"error in the second result",
       [&](Script& s) {
         // The set ends with packet 5 and the ERR is packet 6. It belongs to the second result, so
         // finish_first_result succeeds and the error is left to drain().
         std::uint8_t seq = 1;
         append_result_set(s, seq, {ColumnFields{}}, {{"1"}}, more_results);
         s.send_packet(seq, err_packet(1064, "42000", "syntax"));
       },
       ""},
      {"row that does not parse",
       [&](Script& s) {
         head(s);
         s.send_packet(4, Bytes{0x05, 'a'});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_select_one(c.results, [&](ServerConnection&, QueryReply& reply) {
      auto first = reply.finish_first_result();
      EXPECT_EQ(first ? std::string() : first.error().text(), c.error);
      // Draining must work whether the call above succeeded or failed.
      reply.drain();
      EXPECT_EQ(reply.state(), QueryReply::State::Done);
    });
  }
}

TEST(Query, DrainReadsEverythingAndReportsNothing) {
  Script script = logged_in();
  script.expect_packet(0, query_packet("SELECT 1; SELEC 2"));
  std::uint8_t seq = 1;
  // Two columns and two rows take 1 to 7: count, two definitions, EOF, two rows, EOF. `seq` is
  // then 8, the number of the ERR.
  append_result_set(script, seq, {ColumnFields{}, ColumnFields{}},
                    {{"1", "2"}, {"3", std::nullopt}}, more_results);
  script.send_packet(seq, err_packet(1064, "42000", "syntax"));
  then_clean_query(script);
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    auto connection = connect_logged_in(*server);
    ASSERT_TRUE(connection);
    {
      auto reply = connection->query("SELECT 1; SELEC 2");
      ASSERT_EQ(error_text(reply), "");
      reply->drain();
      EXPECT_EQ(reply->state(), QueryReply::State::Done);
      // Counted from 0, so 1 is the second result: a refused result counts too.
      EXPECT_EQ(reply->result_index(), 1u);
    }
    EXPECT_EQ(connection->status_flags(), 0);
    expect_clean_query(*connection);
  }
  EXPECT_EQ(server->finish().failures, "");
}

TEST(Query, AnswersLocalInfileRequestsWithAnEmptyFile) {
  const std::string text = "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t";
  struct Case {
    const char* name;
    Bytes answer;
    std::string expected;
  };
  const Case cases[] = {
      {"server completes the statement", ok_packet({.status_flags = 0x0022}), ""},
      {"server refuses it", err_packet(1148, "42000", "not allowed"),
       "MySqlError { ERROR 1148 (42000): not allowed }"},
      {"neither OK nor ERR", Bytes{0x01, 0x00}, "IoError { Invalid OK packet header }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = logged_in();
    // The server waits for the file, so the client has to answer even though it sends nothing of
    // it: the empty packet numbered 2 ends the transfer. The server's verdict is packet 3, still
    // in the same numbering.
    script.expect_packet(0, query_packet(text))
        .send_packet(1, local_infile_request("/etc/passwd"))
        .expect_packet(2, {})
        .send_packet(3, c.answer);
    then_clean_query(script);
    auto server = ScriptedServer::listen_tcp(script);
    ASSERT_TRUE(server) << server.error();
    {
      auto connection = connect_logged_in(*server);
      ASSERT_TRUE(connection);
      {
        auto reply = connection->query(text);
        // The whole exchange runs inside query(), so a refusal or an unreadable verdict is its
        // error and there is no reply to look at. That packet was the last one either way, which
        // is why the connection can take the next query.
        EXPECT_EQ(error_text(reply), c.expected);
        if (reply) {
          EXPECT_EQ(reply->state(), QueryReply::State::EmptyResult);
          EXPECT_EQ(connection->status_flags(), 0x0022);
        }
      }
      expect_clean_query(*connection);
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

// A login that did not allow LOCAL INFILE (statements may be written behind this one) never
// answers a request for a file: its empty packet would land among the commands behind. The
// server is then out of step with the client, so the connection is not lent again.
TEST(Query, RefusesALocalInfileRequestItDidNotAllowAndWritesNothingForIt) {
  const std::string unasked =
      "IoError { LOCAL INFILE request on a connection that does not allow it }";
  struct Case {
    const char* name;
    std::string text;
    // What the server sends before the request, from sequence number 1 on.
    std::vector<Bytes> before;
    // What query() returns; a request in a further result is met by the drain.
    std::string query_error;
  };
  const Case cases[] = {
      {"the statement's first result", "LOAD DATA LOCAL INFILE 'x' INTO TABLE t", {}, unasked},
      {"a further result",
       "DO 1; LOAD DATA LOCAL INFILE 'x' INTO TABLE t",
       {ok_packet({.status_flags = more_results})},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = logged_in();
    script.expect_packet(0, query_packet(c.text));
    std::uint8_t seq = 1;
    for (const Bytes& packet : c.before) script.send_packet(seq++, packet);
    // Any byte the client writes from here on fails the script.
    script.send_packet(seq, local_infile_request("/etc/passwd")).wait_closed();
    auto server = ScriptedServer::listen_tcp(script);
    ASSERT_TRUE(server) << server.error();
    {
      ConnectionOptions options = tcp_options(*server);
      options.pipeline_depth = 8;
      LoginAttempt attempt = log_in(options);
      ASSERT_EQ(attempt.text(), "");
      ServerConnection& connection = *attempt.connection;
      auto reply = connection.query(c.text);
      EXPECT_EQ(error_text(reply), c.query_error);
      if (reply) {
        EXPECT_EQ(read_to_done(*reply), (std::vector<std::string>{"end", unasked}));
      }
      EXPECT_TRUE(connection.stream().broken());
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

TEST(Query, ReportsAHeadItCannotRead) {
  Bytes bad_length_byte = column_definition();
  // The fixed-length fields are the last 12 bytes of a definition, preceded by a byte holding
  // their length, 0x0C. That byte is the 13th from the end; only it is changed, the fields
  // themselves stay whole.
  bad_length_byte[bad_length_byte.size() - 13] = 0x0B;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, Bytes>> packets;
    std::string expected;
  };
  // FF 51 04 is an ERR with code 0x0451 = 1105, and HY000 stands in for the state it lacks. FD
  // announces a three-byte count and has two bytes. The sequence case sends 2 where 1 is due. The
  // last case shows that an ERR after the definitions is recognised, although other contents of
  // that packet are ignored.
  const Case cases[] = {
      {"ERR",
       {{1, err_packet(1064, "42000", "You have an error")}},
       "MySqlError { ERROR 1064 (42000): You have an error }"},
      {"ERR without state",
       {{1, Bytes{0xFF, 0x51, 0x04, 'x'}}},
       "MySqlError { ERROR 1105 (HY000): x }"},
      {"ERR of 2 bytes",
       {{1, Bytes{0xFF, 0x01}}},
       "IoError { can't parse: buf doesn't have enough data }"},
      {"OK with status flags 0x8002",
       {{1, ok_packet({.status_flags = 0x8002})}},
       "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }"},
      {"wrong sequence number", {{2, ok_packet()}}, "CodecError { Packets out of sync }"},
      {"column count cut short",
       {{1, Bytes{0xFD, 0x01, 0x00}}},
       "IoError { failed to fill whole buffer }"},
      {"empty head", {{1, {}}}, "IoError { unexpected empty packet }"},
      {"catalog not def",
       {{1, column_count_packet(1)}, {2, column_definition({.catalog = "abc"})}},
       "IoError { Invalid catalog value in the column definition }"},
      {"column definition of 3 bytes",
       {{1, column_count_packet(1)}, {2, Bytes{0x03, 'd', 'e'}}},
       "IoError { can't parse: buf doesn't have enough data }"},
      {"fixed-length fields announced as 0x0B",
       {{1, column_count_packet(1)}, {2, bad_length_byte}},
       "IoError { Invalid fixed length field length in the column definition }"},
      {"column type 14",
       {{1, column_count_packet(1)}, {2, column_definition({.type = 14})}},
       "IoError { Unknown column type 14 }"},
      {"column type 244",
       {{1, column_count_packet(1)}, {2, column_definition({.type = 244})}},
       "IoError { Unknown column type 244 }"},
      {"ERR in place of the EOF",
       {{1, column_count_packet(1)},
        {2, column_definition()},
        {3, err_packet(1317, "70100", "stop")}},
       "MySqlError { ERROR 1317 (70100): stop }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = logged_in();
    script.expect_packet(0, query_packet("SELECT 1"));
    for (const auto& [seq, payload] : c.packets) script.send_packet(seq, payload);
    // No clean query follows here: the last step waits for the client to close, so the connection
    // has to be destroyed before finish() is called.
    script.wait_closed();
    auto server = ScriptedServer::listen_tcp(script);
    ASSERT_TRUE(server) << server.error();
    {
      auto connection = connect_logged_in(*server);
      ASSERT_TRUE(connection);
      EXPECT_EQ(error_text(connection->query("SELECT 1")), c.expected);
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

// The peer fails at each packet of a reply: before the head is complete the query reports
// it; later the drain swallows it, and the reply ends without waiting for anything.
TEST(Query, ReportsThePeerFailingBeforeTheFirstResultOnly) {
  Script script = logged_in();
  script.expect_packet(0, query_packet("SELECT 1"));
  std::uint8_t seq = 1;
  // Counted from the login on, the steps are 0 to 2 login, 3 query, 4 count, 5 definition, 6 EOF,
  // 7 and 8 rows, 9 final EOF.
  append_result_set(script, seq, {ColumnFields{}}, {{"1"}, {"2"}});
  const std::size_t first_row_step = 3 + 1 + 3;  // login, query, count, definition, EOF
  for (const auto& failure : failures_before_each_send(script)) {
    SCOPED_TRACE(failure.name);
    auto server = ScriptedServer::listen_tcp(failure.script);
    ASSERT_TRUE(server) << server.error();
    // Steps 0 and 2 break the login itself, which connect_logged_in would record as a test
    // failure; log_in hands the error back for comparison.
    auto attempt = log_in(tcp_options(*server));
    std::string reported = attempt.text();
    if (attempt.result) {
      auto reply = attempt.connection->query("SELECT 1");
      reported = error_text(reply);
      if (reply) {
        reply->drain();
        EXPECT_EQ(reply->state(), QueryReply::State::Done);
        EXPECT_EQ(attempt.connection->status_flags(), 0);
      }
    }
    // A failure at step 6, the EOF, must come out of query(); at step 7 query() has already
    // returned, so nothing is reported.
    EXPECT_EQ(reported, failure.step < first_row_step ? failure.error : "");
    EXPECT_EQ(server->finish().failures, "");
  }
}

TEST(Query, RefusesATextAsLongAsTheMaximumPacketSizeWithoutSendingIt) {
  constexpr std::size_t max_packet_size = 8192;
  // The command byte counts towards the limit: 8191 characters make a packet of 8192 bytes, which
  // is allowed, and 8192 characters make one of 8193.
  const std::string fits(max_packet_size - 1, 'x');
  Script script = logged_in();
  script.expect_packet(0, query_packet(fits)).send_packet(1, ok_packet());
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    auto connection = connect_logged_in(*server);
    ASSERT_TRUE(connection);
    connection->stream().set_max_packet_size(max_packet_size);
    // The script expects the shorter text as the first packet after the login, numbered 0, so
    // anything sent or counted for this refused query would make it fail.
    EXPECT_EQ(error_text(connection->query(std::string(max_packet_size, 'x'))),
              "CodecError { Packet is larger than max_allowed_packet }");
    // Only the text that fits reaches the server.
    EXPECT_EQ(error_text(connection->query(fits)), "");
  }
  EXPECT_EQ(server->finish().failures, "");
}

TEST(Query, ReservesNothingForAColumnCountThatIsNotFollowed) {
  Script script = logged_in();
  // The script stops after the count, so the client finds the connection closed when it looks for
  // the first of 2^40 definitions.
  script.expect_packet(0, query_packet("SELECT 1")).send_packet(1, column_count_packet(1ull << 40));
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    auto connection = connect_logged_in(*server);
    ASSERT_TRUE(connection);
    // Reset after the login so that only the query is measured. Even one byte per announced column
    // would come to 1 TiB, far above the 64 KiB allowed below.
    reset_largest_allocation();
    EXPECT_EQ(error_text(connection->query("SELECT 1")), "IoError { server disconnected }");
    EXPECT_LT(largest_allocation(), std::size_t{65536});
  }
  EXPECT_EQ(server->finish().failures, "");
}

}  // namespace
}  // namespace quillpost::test
