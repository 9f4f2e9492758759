// The login against a scripted peer: what the greeting may hold, what the response carries
// field by field, and what the client says when the peer fails at any point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "client/handshake/scramble.hpp"
#include "scripted_connection.hpp"

namespace quillpost::test {
namespace {

using namespace std::literals;

// Capability bits of the MySQL protocol, one bit each, so the cases below can add them with | and
// remove them with & ~.
constexpr std::uint32_t client_connect_with_db = 0x8;
constexpr std::uint32_t client_compress = 0x20;
constexpr std::uint32_t client_local_files = 0x80;
constexpr std::uint32_t client_protocol_41 = 0x200;
constexpr std::uint32_t client_plugin_auth = 0x80000;
constexpr std::uint32_t client_connect_attrs = 0x100000;

// Each greeting is broken in one way, and the whole error text is compared, so a greeting refused
// for a different reason fails the test too.
TEST(Login, RefusesGreetingsItCannotUse) {
  Bytes short_greeting = greeting();
  short_greeting.resize(20);
  struct Case {
    const char* name;
    Bytes greeting;
    std::string expected;
  };
  // The literal of the unterminated version is split because a hex escape takes in every hex digit
  // after it: written as one piece, the 8 of 8.0.36 would become part of \x0a. In the flags case
  // 0x8002 is 1000000000000010 in binary, the raw value the error prints.
  const Case cases[] = {
      {"ERR packet", err_packet(1040, "08004", "Too many connections"),
       "MySqlError { ERROR 1040 (08004): Too many connections }"},
      {"protocol version 9", greeting({.protocol_version = 9}),
       "DriverError { Unsupported protocol version 9 }"},
      {"no CLIENT_PROTOCOL_41",
       greeting({.capabilities = default_server_capabilities & ~client_protocol_41}),
       "DriverError { Server must set CLIENT_PROTOCOL_41 flag }"},
      {"too short", short_greeting, "IoError { can't parse: buf doesn't have enough data }"},
      {"version without NUL",
       bytes_of("\x0a"
                "8.0.36"),
       "IoError { no null terminator for null-terminated string }"},
      {"status flags with bit 0x8000", greeting({.status_flags = 0x8002}),
       "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing may follow a refused greeting: the client only closes.
    auto server = ScriptedServer::listen_tcp(Script().send_packet(0, c.greeting).wait_closed());
    // ASSERT leaves the whole test, since *server below needs a value; the EXPECT checks let the
    // remaining cases run.
    ASSERT_TRUE(server) << server.error();
    {
      // The attempt lives in its own block so that the client's side is gone before finish() is
      // asked for the outcome; the script is waiting for that close.
      LoginAttempt attempt = log_in(tcp_options(*server));
      EXPECT_EQ(attempt.text(), c.expected);
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

// The response read back field by field, for the options and greetings that change it.
TEST(Login, ResponseCarriesEachFieldAsNegotiated) {
  // _pid can be compared with getpid() because the client runs inside the test process.
  const std::map<std::string, std::string> attributes = {
      {"_client_name", "quillpost-mysql"},
      {"_client_version", QUILLPOST_VERSION},
      {"_os", "linux"},
      {"_pid", std::to_string(::getpid())},
      {"_platform", "x86_64"},
      {"program_name", "qp-login-test"},
  };
  // The expected answer comes from the client's own scramble function, so this test shows that the
  // right password and nonce go in and the result lands in the right field, not that the algorithm
  // itself is correct.
  const Bytes native_scramble = client::scramble_native(scripted_password, default_nonce());
  // response_flags is what the packet says and negotiated is what the connection keeps afterwards;
  // the two differ in the cases with an empty database name and with a server that offers less.
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> db_name;
    bool compress;
    GreetingFields greeting;
    std::uint32_t response_flags;
    std::uint32_t negotiated;  // what the connection keeps
    std::uint8_t collation;
    std::string user_sent;
    std::optional<std::string> db_sent;
  };
  // 0x1FA2A9 is 0x1FA281 with the database bit 0x8 and the compression bit 0x20 added. An empty
  // database name still sets 0x8 in the response, giving 0x1FA289, but the connection does not
  // keep it. The s suffix keeps all five characters of the user, so the cut at the NUL is made by
  // the client and not by the literal. The collation changes from 33 to 45 between 5.5.2 and
  // 5.5.3, and a version without digits gets 33. In the last case the connection keeps 0x07A289.
  const Case cases[] = {
      {"database and compression", "u", "shop", true, {}, 0x1FA2A9, 0x1FA2A9, 45, "u", "shop"},
      {"neither", "u", std::nullopt, false, {}, 0x1FA281, 0x1FA281, 45, "u", std::nullopt},
      {"database present but empty",
       "u",
       "",
       false,
       {},
       0x1FA281 | client_connect_with_db,
       0x1FA281,
       45,
       "u",
       ""},
      {"user cut at its NUL",
       "ab\0cd"s,
       std::nullopt,
       false,
       {},
       0x1FA281,
       0x1FA281,
       45,
       "ab",
       std::nullopt},
      {"no user", std::nullopt, std::nullopt, false, {}, 0x1FA281, 0x1FA281, 45, "", std::nullopt},
      {"server 5.5.2",
       "u",
       std::nullopt,
       false,
       {.version = "5.5.2"},
       0x1FA281,
       0x1FA281,
       33,
       "u",
       std::nullopt},
      {"server 5.5.3-log",
       "u",
       std::nullopt,
       false,
       {.version = "5.5.3-log"},
       0x1FA281,
       0x1FA281,
       45,
       "u",
       std::nullopt},
      {"version without digits",
       "u",
       std::nullopt,
       false,
       {.version = "unknown"},
       0x1FA281,
       0x1FA281,
       33,
       "u",
       std::nullopt},
      // The response describes its own content, whatever the server offered.
      {"server without plugin auth and attributes",
       "u",
       "shop",
       false,
       {.capabilities = default_server_capabilities & ~(client_plugin_auth | client_connect_attrs)},
       0x1FA2A9 & ~client_compress,
       0x1FA2A9 & ~(client_compress | client_plugin_auth | client_connect_attrs),
       45,
       "u",
       "shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::listen_tcp(logged_in(c.greeting));
    ASSERT_TRUE(server) << server.error();
    ConnectionOptions options = tcp_options(*server);
    // Assigned even when empty: an absent user must be sent as an empty string, while an absent
    // database must not be sent at all.
    options.user = c.user;
    options.db_name = c.db_name;
    options.compress = c.compress;
    options.program_name = "qp-login-test";
    {
      LoginAttempt attempt = log_in(options);
      // The connection is dereferenced next, so a failed login has to end the test here.
      ASSERT_EQ(attempt.text(), "");
      EXPECT_EQ(attempt.connection->capabilities(), c.negotiated);
      EXPECT_EQ(attempt.connection->stream().compressed(), c.compress);
    }
    ScriptOutcome outcome = server->finish();
    ASSERT_EQ(outcome.failures, "");
    // Both sizes are asserted because packets[0][0] would otherwise read past the end.
    ASSERT_EQ(outcome.packets.size(), 1u);
    ASSERT_EQ(outcome.packets[0].size(), 1u);
    // The greeting was packet 0, so the response continues with 1.
    EXPECT_EQ(outcome.packets[0][0].seq, 1);
    auto response = parse_response(outcome.packets[0][0].payload);
    ASSERT_TRUE(response) << hex(outcome.packets[0][0].payload);
    EXPECT_EQ(response->flags, c.response_flags);
    // 2^24 bytes, or 16 MiB.
    EXPECT_EQ(response->max_packet_size, 16777216u);
    EXPECT_EQ(response->collation, c.collation);
    EXPECT_TRUE(response->filler_zero);
    EXPECT_EQ(response->user, c.user_sent);
    // Compared as hex so that a mismatch prints readably.
    EXPECT_EQ(hex(response->auth_data), hex(native_scramble));
    EXPECT_EQ(response->db_name, c.db_sent);
    EXPECT_EQ(response->plugin_name, "mysql_native_password");
    // Counted apart from the map, where a name sent twice would show up only once.
    EXPECT_EQ(response->attribute_count, 6u);
    EXPECT_EQ(response->attributes, attributes);
    EXPECT_TRUE(response->consumed_exactly);
  }
}

// With statements written behind one another, a server that asked for a local file would
// read the next command as its contents: only a login that runs one statement at a time asks
// for LOCAL INFILE, and the connection keeps what was asked for, not what the server offered.
TEST(Login, AsksForLocalFilesOnlyWhenOneStatementAtATimeIsInFlight) {
  // The same response_flags value is checked twice, against the connection's capabilities and
  // against the packet the server received.
  struct Case {
    const char* name;
    std::uint8_t pipeline_depth;
    bool compress;
    std::uint32_t response_flags;
  };
  // Depth 2 is the smallest that drops the bit: 0x1FA281 without 0x80 is 0x1FA201. With
  // compression the expected value is 0x1FA221, which shows that the two options do not disturb
  // each other.
  const Case cases[] = {
      {"depth 1", 1, false, 0x1FA281},
      {"depth 2", 2, false, 0x1FA281 & ~client_local_files},
      {"depth 64", 64, false, 0x1FA281 & ~client_local_files},
      {"depth 16, compressed", 16, true, (0x1FA281 | client_compress) & ~client_local_files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::listen_tcp(logged_in());
    ASSERT_TRUE(server) << server.error();
    ConnectionOptions options = tcp_options(*server);
    options.pipeline_depth = c.pipeline_depth;
    options.compress = c.compress;
    {
      LoginAttempt attempt = log_in(options);
      ASSERT_EQ(attempt.text(), "");
      EXPECT_EQ(attempt.connection->capabilities(), c.response_flags);
    }
    ScriptOutcome outcome = server->finish();
    ASSERT_EQ(outcome.failures, "");
    ASSERT_EQ(outcome.packets.size(), 1u);
    ASSERT_EQ(outcome.packets[0].size(), 1u);
    auto response = parse_response(outcome.packets[0][0].payload);
    ASSERT_TRUE(response) << hex(outcome.packets[0][0].payload);
    EXPECT_EQ(response->flags, c.response_flags);
  }
}

// The greeting's status flags stay on the connection until an OK packet replaces them.
TEST(Login, KeepsTheGreetingDetailsAndTheFinalOkFlags) {
  // The greeting and the OK carry different status flags, 0x0002 and 0x4003, so the check below
  // can tell which of them the connection ended up with. The OK has sequence number 2 because the
  // client's response took 1.
  Script script = Script()
                      .send_packet(0, greeting({.version = "5.5.5-10.11.6-MariaDB",
                                                .connection_id = 77,
                                                .charset = 8,
                                                .status_flags = 0x0002}))
                      .expect_packet()
                      .send_packet(2, ok_packet({.status_flags = 0x4003}));
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  {
    LoginAttempt attempt = log_in(tcp_options(*server));
    ASSERT_EQ(attempt.text(), "");
    const ServerConnection& connection = *attempt.connection;
    EXPECT_EQ(connection.connection_id(), 77u);
    EXPECT_EQ(connection.server_charset(), 8);
    EXPECT_EQ(connection.status_flags(), 0x4003);
    // One version string yields two versions: the leading 5.5.5 is the server version, and the
    // 10.11.6 behind the dash is the MariaDB version.
    EXPECT_EQ(connection.server_version(), (client::ServerVersion{5, 5, 5}));
    EXPECT_EQ(connection.mariadb_version(), (client::ServerVersion{10, 11, 6}));
    EXPECT_EQ(hex(connection.nonce()), hex(default_nonce()));
    EXPECT_EQ(connection.auth_plugin().name, "mysql_native_password");
  }
  EXPECT_EQ(server->finish().failures, "");
}

// Runs one login for each place where the scripted server would send something during a normal
// login, with the failure put in front of that send. Each variant brings the error text it must
// lead to, so a step added to logged_in() needs no change here.
TEST(Login, ReportsThePeerFailingAtEachStep) {
  for (const auto& failure : failures_before_each_send(logged_in())) {
    SCOPED_TRACE(failure.name);
    auto server = ScriptedServer::listen_tcp(failure.script);
    ASSERT_TRUE(server) << server.error();
    // The attempt is a temporary that is destroyed at the end of this statement, so no block is
    // needed to close the client before finish().
    EXPECT_EQ(log_in(tcp_options(*server)).text(), failure.error);
    EXPECT_EQ(server->finish().failures, "");
  }
}

// The ERR packet stands where the final OK would be. It must come out as MySqlError with the
// server's code, state and message unchanged, not as an IoError or DriverError of the client.
TEST(Login, ServerRefusingTheCredentialsIsAServerError) {
  auto server = ScriptedServer::listen_tcp(
      Script()
          .send_packet(0, greeting())
          .expect_packet()
          .send_packet(2,
                       err_packet(1045, "28000",
                                  "Access denied for user 'u'@'localhost' (using password: YES)")));
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(log_in(tcp_options(*server)).text(),
            "MySqlError { ERROR 1045 (28000): Access denied for user 'u'@'localhost' (using "
            "password: YES) }");
  EXPECT_EQ(server->finish().failures, "");
}

}  // namespace
}  // namespace quillpost::test
