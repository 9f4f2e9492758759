// Resetting connections on return: COM_RESET_CONNECTION or COM_CHANGE_USER, the fallback
// between them, and the connection given up when the reset fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/common/command_bytes.hpp"
#include "client/handshake/scramble.hpp"
#include "client/pool/connection_pool.hpp"
#include "client/query/query_reply.hpp"
#include "support/pool_script.hpp"
#include "unit/pool/client_writes.hpp"

namespace quillpost::test {
namespace {

using client::ConnectionPool;
using namespace std::literals;

// These are MySQL collation ids, not names. change_user writes one as two little-endian bytes, so
// 45 goes out as 2D 00 and 33 as 21 00.
constexpr std::uint16_t charset_utf8mb4 = 45;
constexpr std::uint16_t charset_utf8 = 33;

// The greeting's nonce and the ones the server hands out in later switches.
const Bytes greeting_nonce = bytes_of("abcdefghijklmnopqrst");
// Each of the three nonces is 20 bytes long and their contents differ, so a response computed over
// the wrong one cannot equal the expected bytes. That difference is what lets the tests tell which
// nonce the pool kept.
const Bytes login_switch_nonce = bytes_of("ABCDEFGHIJKLMNOPQRST");
const Bytes change_user_switch_nonce = bytes_of("0123456789!#$%&()*+,");

// Works on a copy, so the shared nonce constants stay as they are. A 20-byte nonce becomes 21
// bytes with the terminator an auth switch request carries, while native() is still given the bare
// 20 bytes.
Bytes with_nul(const Bytes& data) {
  Bytes out = data;
  out.push_back(0);
  return out;
}

// The password is fixed, so within these tests the result depends on the nonce alone. Comparing
// the response therefore checks which nonce was used.
Bytes native(const Bytes& nonce) {
  return client::scramble_native(pool_test_password, nonce);
}

// COM_CHANGE_USER as the pool must send it: the test account, the authentication data
// (length-prefixed), the test database, the character set, the method and an empty set of
// connection attributes.
Bytes change_user(const Bytes& auth_data, std::uint16_t charset,
                  std::string_view plugin = "mysql_native_password") {
  // The scripts compare this command as a whole, so field order and each terminator matter. The
  // user and database end in a zero byte, while the authentication data is found by its length and
  // may itself contain zeros.
  Bytes out{client::COM_CHANGE_USER};
  client::append_bytes(out, bytes_of(pool_test_user));
  out.push_back(0);
  // The length has a single byte, so auth_data must stay below 256 bytes or the cast would drop
  // the high bits. A native response of 20 bytes gives 0x14, a caching_sha2_password one of 32
  // bytes gives 0x20.
  out.push_back(static_cast<std::uint8_t>(auth_data.size()));
  client::append_bytes(out, auth_data);
  client::append_bytes(out, bytes_of(pool_test_database));
  out.push_back(0);
  client::append_le(out, charset, 2);
  client::append_bytes(out, bytes_of(plugin));
  out.push_back(0);
  out.push_back(0);  // no connection attributes
  return out;
}

// Two choices depend on the announced version: which command resets the connection and, for
// COM_CHANGE_USER, which character set it names. The expected bytes cover both at once.
TEST(PoolReset, MethodFollowsTheServerVersion) {
  struct Case {
    const char* version;
    Bytes expected;  // the command that resets the connection
  };
  // The rows sit on both sides of each boundary: 5.7.4 against 5.7.3 and MariaDB 10.2.7 against
  // 10.2.6 for the command, 5.5.3 against 5.5.2 for the character set. For MariaDB the number
  // after the 5.5.5- prefix decides the command; going by the prefix alone would give
  // COM_CHANGE_USER for 10.2.7 too.
  const Case cases[] = {
      {"8.0.36", reset_command},
      {"5.7.4", reset_command},
      {"5.7.3", change_user(native(greeting_nonce), charset_utf8mb4)},
      {"5.5.5-10.2.7-MariaDB", reset_command},
      {"5.5.5-10.11.6-MariaDB-0+deb12u1", reset_command},
      // MariaDB 10.2.6 is announced as MySQL 5.5.5, which has utf8mb4.
      {"5.5.5-10.2.6-MariaDB", change_user(native(greeting_nonce), charset_utf8mb4)},
      {"5.5.3", change_user(native(greeting_nonce), charset_utf8mb4)},
      {"5.5.2", change_user(native(greeting_nonce), charset_utf8)},
      // No version to go by: COM_CHANGE_USER, and the character set every server knows.
      {"unknown", change_user(native(greeting_nonce), charset_utf8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Both statements run on the one scripted connection, so the same reset is expected twice. For
    // COM_CHANGE_USER this also shows that the nonce stays the greeting's when no switch comes in
    // between. The health check is off, so no ping has to be scripted before a statement.
    auto run = run_pool({PoolScript({.version = c.version})
                             .query("SELECT 1")
                             .expect(0, c.expected)
                             .send(1, ok_packet())
                             .query("SELECT 2")
                             .expect(0, c.expected)
                             .send(1, ok_packet())
                             .quit()},
                        "pool_min=1&check_health=false", {"SELECT 1", "SELECT 2"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->open_count, 1u);
    EXPECT_EQ(run->idle_count, 1u);
    EXPECT_EQ(run->failures, "");
  }
}

// COM_CHANGE_USER answers with the method the login ended with, over the nonce of that
// login: the greeting's, or that of the switch the server asked for.
TEST(PoolReset, ChangeUserUsesTheLoginsMethodAndNonce) {
  struct Case {
    const char* name;
    // The server's side up to the end of the login and the pool's setup. The loop below appends
    // the steps shared by the rows: one statement, the expected reset and the quit.
    PoolScript opening;
    Bytes expected;
    // Extra URL parameters the row's login method needs, or empty. The old and cleartext methods
    // are the two that set one: secure_auth=false and enable_cleartext_plugin=true.
    std::string options;
  };
  // The version is 5.7.3 in each row so that the return sends COM_CHANGE_USER. The cleartext row
  // takes its data from a sv literal because that keeps the embedded zero byte, which is part of
  // the expected response; a plain C string would end before it.
  const Case cases[] = {
      {"greeting, mysql_native_password", PoolScript({.version = "5.7.3"}),
       change_user(native(greeting_nonce), charset_utf8mb4), ""},
      {"greeting, caching_sha2_password",
       PoolScript::greeting_only({.version = "5.7.3", .plugin_name = "caching_sha2_password"})
           .expect_any()
           .send(2, auth_more_data(Bytes{0x03}))
           .send(3, ok_packet())
           .setup(),
       change_user(client::scramble_caching_sha2(pool_test_password, greeting_nonce),
                   charset_utf8mb4, "caching_sha2_password"),
       ""},
      {"switched to mysql_native_password",
       PoolScript::greeting_only({.version = "5.7.3"})
           .expect_any()
           .send(2, auth_switch_request("mysql_native_password", with_nul(login_switch_nonce)))
           .expect(3, native(login_switch_nonce))
           .send(4, ok_packet())
           .setup(),
       change_user(native(login_switch_nonce), charset_utf8mb4), ""},
      {"switched to mysql_old_password",
       PoolScript::greeting_only({.version = "5.7.3"})
           .expect_any()
           .send(2, auth_switch_request("mysql_old_password", with_nul(login_switch_nonce)))
           .expect_any()
           .send(4, ok_packet())
           .setup(),
       change_user(with_nul(client::scramble_old(pool_test_password, login_switch_nonce)),
                   charset_utf8mb4, "mysql_old_password"),
       "secure_auth=false"},
      {"switched to mysql_clear_password",
       PoolScript::greeting_only({.version = "5.7.3"})
           .expect_any()
           .send(2, auth_switch_request("mysql_clear_password", Bytes{}))
           .expect(3, bytes_of("secret\0"sv))
           .send(4, ok_packet())
           .setup(),
       change_user(bytes_of("secret\0"sv), charset_utf8mb4, "mysql_clear_password"),
       "enable_cleartext_plugin=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps are added to the script in place, so the const row is copied first.
    PoolScript script = c.opening;
    script.query("SELECT 1").expect(0, c.expected).send(1, ok_packet()).quit();
    auto server = ScriptedServer::listen_tcp(script);
    ASSERT_TRUE(server) << server.error();
    std::string options = "pool_min=1&check_health=false";
    if (!c.options.empty()) options += "&" + c.options;
    {
      // The pool lives in an inner block because its end writes the COM_QUIT that the script's
      // last step awaits, and that has to happen before finish() collects the outcome.
      auto pool = ConnectionPool::create(pool_url(*server, options));
      ASSERT_TRUE(pool) << pool.error().text();
      relay(*pool, "SELECT 1");
      // With this version the reply is awaited during the return, so these counts already show
      // that the server's OK was accepted and the connection kept.
      EXPECT_EQ(pool->open_count(), 1u);
      EXPECT_EQ(pool->idle_count(), 1u);
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

// A switch during COM_CHANGE_USER replaces the nonce the next COM_CHANGE_USER uses.
TEST(PoolReset, SwitchDuringChangeUserIsFollowedAndKept) {
  // The sequence numbers follow one exchange: the command is 0, the switch 1, the response over
  // the new nonce 2 and the OK 3. The next return starts again at 0, and its data must be computed
  // over change_user_switch_nonce instead of the greeting's.
  auto run = run_pool(
      {PoolScript({.version = "5.7.3"})
           .query("SELECT 1")
           .expect(0, change_user(native(greeting_nonce), charset_utf8mb4))
           .send(1,
                 auth_switch_request("mysql_native_password", with_nul(change_user_switch_nonce)))
           .expect(2, native(change_user_switch_nonce))
           .send(3, ok_packet())
           .query("SELECT 2")
           .expect(0, change_user(native(change_user_switch_nonce), charset_utf8mb4))
           .send(1, ok_packet())
           .quit()},
      "pool_min=1&check_health=false", {"SELECT 1", "SELECT 2"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->open_count, 1u);
  EXPECT_EQ(run->failures, "");
}

// The reset's reply is read when the connection is next borrowed, so the fallback to
// COM_CHANGE_USER comes then, before the connection's next statement.
TEST(PoolReset, ServerRefusingResetConnectionGetsChangeUserBeforeTheNextStatement) {
  ClientWrites writes;
  // The refusal applies to that one reset. After SELECT 2 the script expects COM_RESET_CONNECTION
  // again, not COM_CHANGE_USER, so the pool must not remember the fallback for later returns.
  auto server = ScriptedServer::listen_tcp(
      PoolScript({.version = "8.0.36", .connection_id = 101})
          .query("SELECT 1")
          .expect(0, reset_command)
          .send(1, err_packet(1047, "08S01", "Unknown command"))
          .expect(0, change_user(native(greeting_nonce), charset_utf8mb4))
          .send(1, ok_packet())
          .query("SELECT 2")
          .reset()
          .quit());
  ASSERT_TRUE(server) << server.error();
  {
    auto pool = ConnectionPool::create(pool_url(*server, "pool_min=1&check_health=false"));
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(relay(*pool, "SELECT 1"), 101u);
    // The error reply is still unread here, so the connection counts as open. The second relay
    // reads it, completes the fallback and returns the same id, 101, which shows that no other
    // connection took its place.
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(relay(*pool, "SELECT 2"), 101u);
  }
  EXPECT_EQ(server->finish().failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) +
                                     "#0 COM_QUERY SELECT 1\n#0 COM_RESET_CONNECTION\n"
                                     "#0 COM_CHANGE_USER\n"
                                     "#0 COM_QUERY SELECT 2\n#0 COM_RESET_CONNECTION\n"
                                     "#0 COM_QUIT\n");
}

// However the reset fails, the connection is closed (COM_QUIT attempted) and forgotten,
// silently, before any statement is sent on it; the next datagram gets a connection opened
// for it.
TEST(PoolReset, FailedResetGivesTheConnectionUp) {
  // The row lambdas capture this by reference, so it has to be declared before the table and
  // outlive it.
  const Bytes change_user_45 = change_user(native(greeting_nonce), charset_utf8mb4);
  struct Case {
    const char* name;
    std::string version;
    // What the server does after the first statement; it ends by closing or by awaiting
    // the client's COM_QUIT.
    std::function<void(PoolScript&)> fail;
    // The client's lines for connection 0 after its statement. The last one must be the COM_QUIT
    // line, because the loop cuts that many characters off the end and puts the line back where
    // the version calls for it.
    std::string reset_lines;
  };
  // COM_RESET_CONNECTION's reply is read by the next borrow: the failure shows there, and
  // the connection is quit once that borrow has a connection opened in its place.
  // COM_CHANGE_USER (servers before 5.7.4) is still waited for on return.
  auto read_at_next_borrow = [](const Case& c) { return c.version != "5.7.3"; };
  const Case cases[] = {
      {"closed at COM_RESET_CONNECTION", "8.0.36",
       [](PoolScript& s) { s.expect(0, reset_command).close(); },
       "#0 COM_RESET_CONNECTION\n#0 COM_QUIT\n"},
      {"COM_RESET_CONNECTION answered with EOF", "8.0.36",
       [](PoolScript& s) { s.expect(0, reset_command).send(1, eof_packet()).quit(); },
       "#0 COM_RESET_CONNECTION\n#0 COM_QUIT\n"},
      {"COM_RESET_CONNECTION answered out of sequence", "8.0.36",
       [](PoolScript& s) { s.expect(0, reset_command).send(2, ok_packet()).quit(); },
       "#0 COM_RESET_CONNECTION\n#0 COM_QUIT\n"},
      {"closed at the fallback", "8.0.36",
       [&](PoolScript& s) {
         // Both steps of this failure take place inside the second borrow: it reads the 1047
         // reply, sends COM_CHANGE_USER and then finds the connection closed.
         s.expect(0, reset_command)
             .send(1, err_packet(1047, "08S01", "Unknown command"))
             .expect(0, change_user_45)
             .close();
       },
       "#0 COM_RESET_CONNECTION\n#0 COM_CHANGE_USER\n#0 COM_QUIT\n"},
      {"fallback refused", "8.0.36",
       [&](PoolScript& s) {
         s.expect(0, reset_command)
             .send(1, err_packet(1047, "08S01", "Unknown command"))
             .expect(0, change_user_45)
             .send(1, err_packet(1045, "28000", "Access denied"))
             .quit();
       },
       "#0 COM_RESET_CONNECTION\n#0 COM_CHANGE_USER\n#0 COM_QUIT\n"},
      {"closed at COM_CHANGE_USER", "5.7.3",
       [&](PoolScript& s) { s.expect(0, change_user_45).close(); },
       "#0 COM_CHANGE_USER\n#0 COM_QUIT\n"},
      {"COM_CHANGE_USER refused", "5.7.3",
       [&](PoolScript& s) {
         s.expect(0, change_user_45).send(1, err_packet(1045, "28000", "Access denied")).quit();
       },
       "#0 COM_CHANGE_USER\n#0 COM_QUIT\n"},
      {"closed after the switch", "5.7.3",
       [&](PoolScript& s) {
         s.expect(0, change_user_45)
             .send(1, auth_switch_request("mysql_native_password", with_nul(greeting_nonce)))
             .expect(2, native(greeting_nonce))
             .close();
       },
       "#0 COM_CHANGE_USER\n#0 auth data (seq 2)\n#0 COM_QUIT\n"},
      {"switch to an unknown method", "5.7.3",
       [&](PoolScript& s) {
         // The client answers a method it does not support with an empty packet. The server then
         // sends nothing more, so the client has to give up by itself; waiting for a verdict would
         // leave the script stuck before its quit.
         s.expect(0, change_user_45)
             .send(1, auth_switch_request("sha256_password", with_nul(greeting_nonce)))
             .expect(2, Bytes{})
             .quit();
       },
       "#0 COM_CHANGE_USER\n#0 auth data (seq 2)\n#0 COM_QUIT\n"},
      {"switch to mysql_old_password refused by secure_auth", "5.7.3",
       [&](PoolScript& s) {
         // The URL leaves secure_auth at its default here, and the switch is refused before any
         // authentication data is written. That is why this row has no "auth data" line, unlike
         // the two switches above.
         s.expect(0, change_user_45)
             .send(1, auth_switch_request("mysql_old_password", with_nul(greeting_nonce)))
             .quit();
       },
       "#0 COM_CHANGE_USER\n#0 COM_QUIT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientWrites writes;
    PoolScript first({.version = c.version, .connection_id = 101});
    first.query("SELECT 1");
    // Appends the row's failing ending right after the first statement. The ids 101 and 102 then
    // tell which connection served each relay.
    c.fail(first);
    auto server = ScriptedServer::listen_tcp(
        {first, PoolScript({.connection_id = 102}).query("SELECT 2").reset().quit()});
    ASSERT_TRUE(server) << server.error();
    testing::internal::CaptureStderr();
    {
      auto pool = ConnectionPool::create(pool_url(*server, "pool_min=1&check_health=false"));
      ASSERT_TRUE(pool) << pool.error().text();
      EXPECT_EQ(relay(*pool, "SELECT 1"), 101u);
      // For 8.0.36 the failure is still unread, so the count is 1. For 5.7.3 the return itself has
      // dropped the connection, leaving 0: the pool does not refill to pool_min until a borrow
      // needs a connection.
      const std::uint64_t left_after_return = read_at_next_borrow(c) ? 1 : 0;
      EXPECT_EQ(pool->open_count(), left_after_return);
      EXPECT_EQ(pool->idle_count(), left_after_return);
      EXPECT_EQ(relay(*pool, "SELECT 2"), 102u);
      EXPECT_EQ(pool->open_count(), 1u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(server->finish().failures, "");
    const std::string quit_line = "#0 COM_QUIT\n";
    // For "#0 COM_RESET_CONNECTION\n#0 COM_QUIT\n" this leaves the first line alone.
    const std::string reset_lines =
        c.reset_lines.substr(0, c.reset_lines.size() - quit_line.size());
    // Places the quit around the opening of connection 1. A failure found by the next borrow gives
    // reset, opening, quit; one found on return gives reset, quit, opening.
    const std::string failure_lines = read_at_next_borrow(c)
                                          ? reset_lines + opening_lines(1) + quit_line
                                          : reset_lines + quit_line + opening_lines(1);
    EXPECT_EQ(writes.transcript(), opening_lines(0) + "#0 COM_QUERY SELECT 1\n" + failure_lines +
                                       "#1 COM_QUERY SELECT 2\n#1 COM_RESET_CONNECTION\n"
                                       "#1 COM_QUIT\n");
  }
}

// The health check stays on, so the only thing between the two statements is the ping of the
// second borrow. Any reset written on return would show up in the transcript between SET and that
// ping, or before the final quit.
TEST(PoolReset, WithoutResetConnectionNothingIsSentOnReturn) {
  ClientWrites writes;
  auto run = run_pool({PoolScript().ping().query("SET @a = 1").ping().query("SELECT @a").quit()},
                      "pool_min=1&reset_connection=false", {"SET @a = 1", "SELECT @a"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->failures, "");
  EXPECT_EQ(writes.transcript(), opening_lines(0) +
                                     "#0 COM_PING\n#0 COM_QUERY SET @a = 1\n"
                                     "#0 COM_PING\n#0 COM_QUERY SELECT @a\n#0 COM_QUIT\n");
}

}  // namespace
}  // namespace quillpost::test
