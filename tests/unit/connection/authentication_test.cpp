// The authentication exchange after the response: switches, refusals, and the
// caching_sha2_password fast and full paths, against a scripted peer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/handshake/scramble.hpp"
#include "scripted_connection.hpp"
#include "support/test_rsa_key.hpp"

namespace quillpost::test {
namespace {

using namespace std::literals;

// These texts are compared whole, prefix included, so they also fix whether a failure counts as a
// driver error or as one the server reported.
const std::string unexpected_packet = "DriverError { Unexpected packet }";
const std::string old_password_refused =
    "DriverError { `old_mysql_password` plugin is insecure and disabled by default }";
const std::string access_denied = "MySqlError { ERROR 1045 (28000): Access denied }";

// Adds the NUL that ends a switch request's data and an old-style scramble on the wire. The
// scrambles themselves are computed from the nonce without it: 20 bytes of nonce travel as 21.
Bytes with_nul(Bytes bytes) {
  bytes.push_back(0);
  return bytes;
}

// The nonce a switch request carries (20 bytes and a NUL, as servers send it).
const Bytes switch_nonce = bytes_of("ABCDEFGHIJKLMNOPQRST");

// Only mysql_native_password and caching_sha2_password are taken up as the greeting names them.
// For any other name in the table, or none, the client answers with the native method and its
// scramble, and leaves it to the server to ask for a switch.
TEST(Authentication, InitialMethodFollowsTheGreeting) {
  const Bytes native = client::scramble_native(scripted_password, default_nonce());
  const Bytes sha2 = client::scramble_caching_sha2(scripted_password, default_nonce());
  struct Case {
    const char* name;
    std::optional<std::string> greeting_method;
    std::string method_sent;
    Bytes data_sent;
  };
  const Case cases[] = {
      {"mysql_native_password", "mysql_native_password", "mysql_native_password", native},
      {"caching_sha2_password", "caching_sha2_password", "caching_sha2_password", sha2},
      {"sha256_password", "sha256_password", "mysql_native_password", native},
      {"mysql_old_password", "mysql_old_password", "mysql_native_password", native},
      {"mysql_clear_password", "mysql_clear_password", "mysql_native_password", native},
      {"unknown", "client_ed25519", "mysql_native_password", native},
      {"no name", std::nullopt, "mysql_native_password", native},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script sends no OK, so the login cannot succeed. Its result is dropped below because the
    // response recorded by the peer is all that is compared.
    auto server = ScriptedServer::listen_tcp(
        Script().send_packet(0, greeting({.plugin_name = c.greeting_method})).expect_packet());
    ASSERT_TRUE(server) << server.error();
    (void)log_in(tcp_options(*server));
    ScriptOutcome outcome = server->finish();
    // This has to abort on failure: the lines below index into the recorded packets, which may be
    // missing if the script did not run through.
    ASSERT_EQ(outcome.failures, "");
    ASSERT_EQ(outcome.packets.at(0).size(), 1u);
    auto response = parse_response(outcome.packets[0][0].payload);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->plugin_name, c.method_sent);
    EXPECT_EQ(hex(response->auth_data), hex(c.data_sent));
  }
}

// Each exchange starts with the greeting (naming `method`) and the client's response; the
// rest of the script is the row's own, from sequence number 2 on.
TEST(Authentication, FollowsTheServerThroughEachExchange) {
  // The old scramble uses the greeting's nonce because an old-style switch is a lone 0xFE with no
  // data of its own. The two scrambles below use the nonce that a named switch brings.
  const Bytes old_scramble = with_nul(client::scramble_old(scripted_password, default_nonce()));
  const Bytes native_after_switch = client::scramble_native(scripted_password, switch_nonce);
  const Bytes sha2_after_switch = client::scramble_caching_sha2(scripted_password, switch_nonce);
  const Bytes switch_data = with_nul(switch_nonce);
  const Bytes err = err_packet(1045, "28000", "Access denied");
  // A row names what differs from the defaults: a native greeting and unchanged options. The
  // member rest has no default, and calling an empty std::function throws, so each row must set
  // it. An empty expected text means that the login succeeds.
  struct Case {
    const char* name;
    std::string method = "mysql_native_password";
    std::function<void(ConnectionOptions&)> options = [](ConnectionOptions&) {};
    std::function<void(Script&)> rest;
    std::string expected;
    std::optional<std::uint16_t> status_flags{};  // on the connection afterwards
  };
  // The greeting is packet 0 and the response packet 1, so the server goes on with 2, the client
  // answers with 3 and the server ends with 4. The lambdas refer to the byte strings above, which
  // outlive the loop that calls them.
  const Case cases[] = {
      {.name = "switch to sha256_password after a sha256_password greeting",
       .method = "sha256_password",
       .rest =
           [&](Script& s) {
             // A method the client does not know is first answered with an empty packet 3 and then
             // reported. The greeting having named the same method makes no difference.
             s.send_packet(2, auth_switch_request("sha256_password", switch_data))
                 .expect_packet(3, {});
           },
       .expected = "DriverError { Unknown authentication protocol: `sha256_password` }"},
      {.name = "switch to an unknown method",
       .rest =
           [&](Script& s) {
             s.send_packet(2, auth_switch_request("client_ed25519", switch_data))
                 .expect_packet(3, {});
           },
       .expected = "DriverError { Unknown authentication protocol: `client_ed25519` }"},
      {.name = "old-style switch with secure_auth",
       .rest = [&](Script& s) { s.send_packet(2, Bytes{0xFE}).wait_closed(); },
       .expected = old_password_refused},
      {.name = "old-style switch without secure_auth",
       .options = [](ConnectionOptions& o) { o.secure_auth = false; },
       .rest =
           [&](Script& s) {
             // With secure_auth off, the lone 0xFE is answered with the pre-4.1 scramble and its
             // NUL, still within the same run of sequence numbers.
             s.send_packet(2, Bytes{0xFE})
                 .expect_packet(3, old_scramble)
                 .send_packet(4, ok_packet());
           },
       .expected = ""},
      {.name = "named switch to mysql_old_password with secure_auth",
       .rest =
           [&](Script& s) {
             // The sv suffix keeps the NUL as a ninth byte of the data; read as a C string, the
             // literal would end after 8. The switch is refused before anything is sent in reply.
             s.send_packet(2, auth_switch_request("mysql_old_password", bytes_of("12345678\0"sv)))
                 .wait_closed();
           },
       .expected = old_password_refused},
      {.name = "named switch to mysql_old_password without secure_auth",
       .options = [](ConnectionOptions& o) { o.secure_auth = false; },
       .rest =
           [&](Script& s) {
             // The scramble takes the switch's 8 bytes, without their NUL, in place of the
             // greeting's nonce. The NUL after the scramble belongs to the answer.
             s.send_packet(2, auth_switch_request("mysql_old_password", bytes_of("12345678\0"sv)))
                 .expect_packet(
                     3, with_nul(client::scramble_old(scripted_password, bytes_of("12345678"))))
                 .send_packet(4, ok_packet());
           },
       .expected = ""},
      {.name = "switch to mysql_clear_password without enable_cleartext_plugin",
       .rest =
           [&](Script& s) {
             // Unlike an unknown method, this one gets no empty packet 3: the client closes at
             // once, although the error text has the same form.
             s.send_packet(2, auth_switch_request("mysql_clear_password", {})).wait_closed();
           },
       .expected = "DriverError { Unknown authentication protocol: `mysql_clear_password` }"},
      {.name = "switch to mysql_clear_password with enable_cleartext_plugin",
       .options = [](ConnectionOptions& o) { o.enable_cleartext_plugin = true; },
       .rest =
           [&](Script& s) {
             // The answer is the password itself and a NUL. No nonce is involved, so a switch
             // without data is enough here, while the old method below fails on one.
             s.send_packet(2, auth_switch_request("mysql_clear_password", {}))
                 .expect_packet(3, bytes_of("pw\0"sv))
                 .send_packet(4, ok_packet());
           },
       .expected = ""},
      {.name = "switch to the native method with a new nonce",
       .rest =
           [&](Script& s) {
             // The final OK carries 0x0003, and the row expects that value on the connection, so
             // the flags must come from this packet and not from the greeting.
             s.send_packet(2, auth_switch_request("mysql_native_password", switch_data))
                 .expect_packet(3, native_after_switch)
                 .send_packet(4, ok_packet({.status_flags = 0x0003}));
           },
       .expected = "",
       .status_flags = 0x0003},
      {.name = "switch with an empty password sends an empty packet",
       .options = [](ConnectionOptions& o) { o.password = ""; },
       .rest =
           [&](Script& s) {
             // An empty password is not scrambled even though a nonce is at hand. Packet 3 must
             // still go out with no payload, because the server waits for an answer before it
             // sends its OK.
             s.send_packet(2, auth_switch_request("mysql_native_password", switch_data))
                 .expect_packet(3, {})
                 .send_packet(4, ok_packet());
           },
       .expected = ""},
      {.name = "second switch",
       .rest =
           [&](Script& s) {
             // One switch is followed and no more. The request at 4 equals the one at 2, yet it
             // gets no answer and ends the login.
             s.send_packet(2, auth_switch_request("mysql_native_password", switch_data))
                 .expect_packet(3, native_after_switch)
                 .send_packet(4, auth_switch_request("mysql_native_password", switch_data))
                 .wait_closed();
           },
       .expected = unexpected_packet},
      {.name = "AuthMoreData to the native method",
       .rest =
           [&](Script& s) {
             // The same two bytes mean success on the fast path of caching_sha2_password. The
             // native method has no such step, so it must refuse them rather than wait for an OK.
             s.send_packet(2, Bytes{0x01, 0x03}).wait_closed();
           },
       .expected = unexpected_packet},
      {.name = "empty packet",
       .rest = [&](Script& s) { s.send_packet(2, {}).wait_closed(); },
       .expected = unexpected_packet},
      {.name = "ERR packet",
       .rest = [&](Script& s) { s.send_packet(2, err); },
       .expected = access_denied},
      {.name = "switch request without NUL",
       .rest = [&](Script& s) { s.send_packet(2, bytes_of("\xFEmysql_native_password")); },
       .expected = "IoError { no null terminator for null-terminated string }"},
      {.name = "final OK with unknown status flags",
       .rest = [&](Script& s) { s.send_packet(2, ok_packet({.status_flags = 0x8002})); },
       .expected =
           "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }"},
      {.name = "caching_sha2_password fast path",
       .method = "caching_sha2_password",
       .rest =
           [&](Script& s) {
             // 0x01 marks AuthMoreData and 0x03 says that the server accepted the scramble from
             // its cache. The client sends nothing in return and reads one more packet, whose
             // flags end up on the connection.
             s.send_packet(2, Bytes{0x01, 0x03})
                 .send_packet(3, ok_packet({.status_flags = 0x0003}));
           },
       .expected = "",
       .status_flags = 0x0003},
      {.name = "caching_sha2_password accepted at once (the OK is not parsed)",
       .method = "caching_sha2_password",
       .rest = [&](Script& s) { s.send_packet(2, ok_packet({.status_flags = 0x8002})); },
       .expected = "",
       .status_flags = status_autocommit},
      {.name = "caching_sha2_password unknown AuthMoreData code",
       .method = "caching_sha2_password",
       .rest =
           [&](Script& s) {
             // The codes that lead on are 0x03, the fast path, and 0x04, the full path. With
             // another code the client cannot tell what the server waits for, so it closes.
             s.send_packet(2, Bytes{0x01, 0x05}).wait_closed();
           },
       .expected = unexpected_packet},
      {.name = "caching_sha2_password AuthMoreData without a code",
       .method = "caching_sha2_password",
       .rest = [&](Script& s) { s.send_packet(2, Bytes{0x01}).wait_closed(); },
       .expected = unexpected_packet},
      {.name = "caching_sha2_password unknown first byte",
       .method = "caching_sha2_password",
       .rest = [&](Script& s) { s.send_packet(2, Bytes{0x07}).wait_closed(); },
       .expected = unexpected_packet},
      {.name = "caching_sha2_password fast path ending neither in OK nor ERR",
       .method = "caching_sha2_password",
       .rest =
           [&](Script& s) {
             // After 0x03 a packet that is not an ERR goes to the OK parser, so a wrong first byte
             // shows up as a bad OK header and not as an unexpected packet.
             s.send_packet(2, Bytes{0x01, 0x03}).send_packet(3, Bytes{0x02, 0x00});
           },
       .expected = "IoError { Invalid OK packet header }"},
      {.name = "caching_sha2_password fast path ending in ERR",
       .method = "caching_sha2_password",
       .rest =
           [&](Script& s) {
             s.send_packet(2, Bytes{0x01, 0x03}).send_packet(3, err);
           },
       .expected = access_denied},
      {.name = "caching_sha2_password single 0xFE is a switch request without a name",
       .method = "caching_sha2_password",
       .rest = [&](Script& s) { s.send_packet(2, Bytes{0xFE}).wait_closed(); },
       .expected = "IoError { no null terminator for null-terminated string }"},
      {.name = "caching_sha2_password switch to the native method",
       .method = "caching_sha2_password",
       .rest =
           [&](Script& s) {
             // The switch leaves caching_sha2_password for good: the answer is the native scramble
             // of the new nonce, and the OK follows it directly with no 0x03 code in between.
             s.send_packet(2, auth_switch_request("mysql_native_password", switch_data))
                 .expect_packet(3, native_after_switch)
                 .send_packet(4, ok_packet());
           },
       .expected = ""},
      {.name = "caching_sha2_password second switch",
       .method = "caching_sha2_password",
       .rest =
           [&](Script& s) {
             // The limit of one switch holds here too, even when both requests name the method
             // already in use.
             s.send_packet(2, auth_switch_request("caching_sha2_password", switch_data))
                 .expect_packet(3, sha2_after_switch)
                 .send_packet(4, auth_switch_request("caching_sha2_password", switch_data))
                 .wait_closed();
           },
       .expected = unexpected_packet},
      // The pre-4.1 scramble mixes in nonce bytes; a switch without data leaves none.
      {.name = "switch to mysql_old_password without data",
       .options = [](ConnectionOptions& o) { o.secure_auth = false; },
       .rest =
           [&](Script& s) {
             s.send_packet(2, auth_switch_request("mysql_old_password", {})).wait_closed();
           },
       .expected = "IoError { empty authentication nonce from the server }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = Script().send_packet(0, greeting({.plugin_name = c.method})).expect_packet();
    c.rest(script);
    auto server = ScriptedServer::listen_tcp(script);
    ASSERT_TRUE(server) << server.error();
    ConnectionOptions options = tcp_options(*server);
    // Applied after tcp_options, so a row's setting wins over the defaults for the scripted peer.
    c.options(options);
    {
      // The attempt ends with this block, before finish() is called. Scripts with wait_closed need
      // the client's side gone by then, and the connection must still exist for the flag check.
      LoginAttempt attempt = log_in(options);
      EXPECT_EQ(attempt.text(), c.expected);
      if (c.status_flags) {
        // Dereferences the connection without a check of its own, so status_flags may be set just
        // in rows that expect the login to succeed.
        EXPECT_EQ(attempt.connection->status_flags(), *c.status_flags);
      }
    }
    EXPECT_EQ(server->finish().failures, "");
  }
}

// The full path of caching_sha2_password. Over TCP the client fetches the key and sends the
// password XORed with the nonce, encrypted; the test decrypts it as the server would.
class FullAuthentication : public ::testing::Test {
 protected:
  // Making a 2048-bit key is slow, so the tests share one. It exists from here until
  // TearDownTestSuite, and tables that call key must therefore be built inside a test body, not as
  // statics.
  static void SetUpTestSuite() { key = new TestRsaKey(2048); }
  static void TearDownTestSuite() {
    delete key;
    key = nullptr;
  }
  static inline TestRsaKey* key = nullptr;

  // Seven steps: greeting, response, the 0x04 code, the client's 0x02 asking for the key, the key,
  // the ciphertext and the OK. Tests cut it by count, first(5) ending with the key and first(6)
  // with the ciphertext, so a step added here shifts them. OAEP padding is random, which is why
  // the ciphertext step names no bytes to compare.
  static Script full_path_over_tcp(const std::string& pem) {
    return Script()
        .send_packet(0, greeting({.plugin_name = "caching_sha2_password"}))
        .expect_packet()
        .send_packet(2, Bytes{0x01, 0x04})
        .expect_packet(3, Bytes{0x02})
        .send_packet(4, auth_more_data(bytes_of(pem)))
        .expect_packet()
        .send_packet(6, ok_packet());
  }

  // The password and a zero byte, XORed with the nonce as the server undoes it.
  static Bytes mixed(std::string_view password) {
    Bytes out = concat({bytes_of(password), Bytes{0}});
    const Bytes nonce = default_nonce();
    // The index wraps because a password may be longer than the nonce. The zero byte is mixed as
    // well, so an empty password becomes the single byte nonce[0].
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= nonce[i % nonce.size()];
    return out;
  }
};

// A 2048-bit modulus has 256 bytes, and one RSA block is always that long. The table therefore
// runs from 1 mixed byte, the empty password, to 214, with the same ciphertext size expected
// throughout. Both PEM forms of the key must be understood.
TEST_F(FullAuthentication, OverTcpSendsOneCiphertextOfTheModulusLength) {
  struct Case {
    const char* name;
    std::string pem;
    std::string password;
  };
  const Case cases[] = {
      {"RSA PUBLIC KEY", key->pkcs1_pem(), "pw"},
      {"PUBLIC KEY", key->spki_pem(), "pw"},
      {"empty password", key->spki_pem(), ""},
      // 2048 bits leave 214 bytes for one OAEP block: 213 and the zero byte fill it.
      {"longest password one block holds", key->spki_pem(), std::string(213, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::listen_tcp(full_path_over_tcp(c.pem));
    ASSERT_TRUE(server) << server.error();
    ConnectionOptions options = tcp_options(*server);
    options.password = c.password;
    EXPECT_EQ(log_in(options).text(), "");
    ScriptOutcome outcome = server->finish();
    ASSERT_EQ(outcome.failures, "");
    const auto& received = outcome.packets.at(0);
    // The client's own packets, in order: the response, the request for the key and the
    // ciphertext, at index 0, 1 and 2.
    ASSERT_EQ(received.size(), 3u);
    auto response = parse_response(received[0].payload);
    ASSERT_TRUE(response);
    // A scramble of this method is a SHA-256 digest of 32 bytes. For an empty password the field
    // stays empty, yet the full path further on still sends a ciphertext.
    EXPECT_EQ(response->auth_data.size(), c.password.empty() ? 0u : 32u);
    // Index and sequence number differ because the server's packets count too: it sent the key as
    // 4, so the ciphertext is 5.
    EXPECT_EQ(received[2].seq, 5);
    EXPECT_EQ(received[2].payload.size(), 256u);
    EXPECT_EQ(hex(key->decrypt(received[2].payload)), hex(mixed(c.password)));
  }
}

TEST_F(FullAuthentication, RefusesAKeyItCannotUseAndSendsNothingMore) {
  struct Case {
    const char* name;
    std::string pem;
    std::string password;
    std::string expected;
  };
  // The last row has 214 characters, which with the zero byte make 215, one more than a block
  // holds. It must fail rather than be cut or split over two blocks.
  const Case cases[] = {
      {"not base64", "-----BEGIN PUBLIC KEY-----\nnot*base64\n-----END PUBLIC KEY-----\n", "pw",
       "IoError { invalid RSA public key from the server }"},
      {"no key at all", "", "pw", "IoError { invalid RSA public key from the server }"},
      {"password one byte too long", key->spki_pem(), std::string(214, 'p'),
       "IoError { password too long for the server's RSA key }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the script up to the key and puts the wait for the client's close where the ciphertext
    // would come, so a client that sent one anyway would not follow the script.
    Script script = full_path_over_tcp(c.pem).first(5).wait_closed();
    auto server = ScriptedServer::listen_tcp(script);
    ASSERT_TRUE(server) << server.error();
    ConnectionOptions options = tcp_options(*server);
    options.password = c.password;
    EXPECT_EQ(log_in(options).text(), c.expected);
    EXPECT_EQ(server->finish().failures, "");
  }
}

// On a Unix socket the 0x04 code is answered at once: no request for a key, no XOR and no RSA,
// just the password and its NUL as packet 3. The NUL is sent for an empty password as well, so the
// packet is never empty.
TEST_F(FullAuthentication, OverAUnixSocketSendsThePasswordInClear) {
  struct Case {
    const char* name;
    std::string password;
    Bytes sent;
  };
  const Case cases[] = {
      {"password", "pw", bytes_of("pw\0"sv)},
      {"empty password", "", Bytes{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::listen_unix(
        scratch_socket_path("full-auth"),
        Script()
            .send_packet(0, greeting({.plugin_name = "caching_sha2_password"}))
            .expect_packet()
            .send_packet(2, Bytes{0x01, 0x04})
            .expect_packet(3, c.sent)
            .send_packet(4, ok_packet()));
    ASSERT_TRUE(server) << server.error();
    ConnectionOptions options = unix_options(*server);
    options.password = c.password;
    EXPECT_EQ(log_in(options).text(), "");
    EXPECT_EQ(server->finish().failures, "");
  }
}

// A switch to caching_sha2_password replaces the nonce: the scramble and the XOR of the
// full path both use the switch's data.
TEST_F(FullAuthentication, UsesTheNonceOfASwitch) {
  // Plays the exchange up to the key at 6 and leaves the ending to the caller. The same nonce goes
  // into the switch data, with its NUL, and into the scramble expected back, so a client that kept
  // the greeting's nonce fails at packet 3.
  auto script_with = [&](const Bytes& nonce) {
    return Script()
        .send_packet(0, greeting())
        .expect_packet()
        .send_packet(2, auth_switch_request("caching_sha2_password", with_nul(nonce)))
        .expect_packet(3, client::scramble_caching_sha2(scripted_password, nonce))
        .send_packet(4, Bytes{0x01, 0x04})
        .expect_packet(5, Bytes{0x02})
        .send_packet(6, auth_more_data(bytes_of(key->spki_pem())));
  };
  {
    // The switch and its answer take numbers 2 and 3, which moves the rest on by two: the
    // ciphertext is 7 and the OK 8, where the path without a switch has 5 and 6.
    auto server = ScriptedServer::listen_tcp(
        script_with(switch_nonce).expect_packet().send_packet(8, ok_packet()));
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(log_in(tcp_options(*server)).text(), "");
    ScriptOutcome outcome = server->finish();
    ASSERT_EQ(outcome.failures, "");
    Bytes expected = bytes_of("pw\0"sv);
    // No wrapping is needed here: the password and its zero byte are 3 bytes against 20 of nonce.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] ^= switch_nonce[i];
    // Index 3 is the ciphertext, after the response, the answer to the switch and the request for
    // the key.
    EXPECT_EQ(hex(key->decrypt(outcome.packets.at(0).at(3).payload)), hex(expected));
  }
  {
    SCOPED_TRACE("switch without data");
    // The data is then a lone NUL, which leaves an empty nonce. A scramble can still be hashed
    // from that, so the client answers at 3 and asks for the key at 5. The XOR has no byte to
    // repeat, and there the client stops and closes.
    auto server = ScriptedServer::listen_tcp(script_with({}).wait_closed());
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(log_in(tcp_options(*server)).text(),
              "IoError { empty authentication nonce from the server }");
    EXPECT_EQ(server->finish().failures, "");
  }
}

TEST_F(FullAuthentication, ReportsTheServerRefusingTheCiphertext) {
  // Keeps the ciphertext step and puts an ERR in the place of the OK, so the refusal arrives after
  // the client has done all its work.
  Script script = full_path_over_tcp(key->spki_pem())
                      .first(6)
                      .send_packet(6, err_packet(1045, "28000", "Access denied"));
  auto server = ScriptedServer::listen_tcp(script);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(log_in(tcp_options(*server)).text(), access_denied);
  EXPECT_EQ(server->finish().failures, "");
}

TEST_F(FullAuthentication, ReportsThePeerFailingAtEachStep) {
  // Each variant brings its own script and the error expected for it. They are derived from
  // full_path_over_tcp, so a change to that script changes the cases run here.
  for (const auto& failure : failures_before_each_send(full_path_over_tcp(key->spki_pem()))) {
    SCOPED_TRACE(failure.name);
    auto server = ScriptedServer::listen_tcp(failure.script);
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(log_in(tcp_options(*server)).text(), failure.error);
    EXPECT_EQ(server->finish().failures, "");
  }
}

}  // namespace
}  // namespace quillpost::test
