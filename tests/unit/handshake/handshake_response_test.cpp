#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "client/common/capability_flags.hpp"
#include "client/handshake/capabilities.hpp"
#include "client/handshake/greeting.hpp"
#include "client/handshake/handshake_response.hpp"
#include "client/handshake/scramble.hpp"
#include "client/handshake/version.hpp"
#include "unit/handshake/greeting_builder.hpp"

namespace quillpost::client {
namespace {

using namespace std::literals;
using test::bytes_of;
using test::concat;
using test::from_hex;

// Lowest byte first, as the protocol sends integers: 0x1FA280 becomes 80 a2 1f 00.
Bytes le32(std::uint32_t value) {
  Bytes out;
  append_le(out, value, 4);
  return out;
}

// The fields before the user name: flags, 16777216, collation, 23 zero bytes.
Bytes fixed_head(std::uint32_t flags, std::uint8_t collation) {
  // 4 + 4 + 1 + 23 makes 32 bytes, the offset at which the user name starts.
  return concat({le32(flags), from_hex("00000001"), Bytes{collation}, Bytes(23, 0)});
}

// Stands in for the encoded attributes, which carry the process id.
const Bytes attributes = from_hex("05 01 61 02 6263");

// An absent and an empty database give different packets, while an absent and an empty password
// both send a zero length.
struct Login {
  std::optional<std::string> user = "qp";
  std::optional<std::string> password = "secret";
  std::optional<std::string> db_name;
  bool compress = false;
};

// What a login builds its response from, given a greeting and the options; `extra_flags`
// are the flags it adds to its own (CLIENT_SSL when it asks for TLS).
struct PreparedResponse {
  ConnectionOptions options;
  AuthPlugin plugin;
  Bytes auth_data;

  HandshakeResponse response(const Greeting& greeting, std::uint32_t extra_flags) const {
    return {(client_capabilities(options) | extra_flags) & greeting.capabilities,
            collation_for(greeting.server_version),
            &options.user,
            auth_data,
            &options.db_name,
            plugin.name,
            attributes};
  }
};

PreparedResponse prepare(const Greeting& greeting, const Login& login) {
  PreparedResponse prepared;
  prepared.options.user = login.user;
  prepared.options.password = login.password;
  prepared.options.db_name = login.db_name;
  prepared.options.compress = login.compress;
  prepared.plugin = initial_auth_plugin(greeting);
  prepared.auth_data =
      initial_auth_data(prepared.plugin, prepared.options.password, greeting.nonce);
  return prepared;
}

// The response as a login builds it from a greeting and the options.
Bytes respond(const Bytes& greeting_packet, const Login& login) {
  auto greeting = parse_greeting(greeting_packet);
  EXPECT_TRUE(greeting.has_value());
  return build_handshake_response(prepare(*greeting, login).response(*greeting, 0));
}

// Every field of HandshakeResponse41 for the captured MariaDB 10.11 greeting; that server
// accepted responses of this layout for the account qp/"secret" (with and without a
// database). The scramble is the native one of "secret" with the captured nonce, computed
// with Python's hashlib.
TEST(HandshakeResponse, FieldByFieldForTheCapturedGreeting) {
  const Bytes greeting = testing::mariadb_10_11_greeting();
  const Bytes scramble = from_hex("fa3efda6a4f6c0c1c0c7def2a315f5a3c3dea2ac");
  const Bytes auth_field = concat({Bytes{20}, scramble});
  const Bytes native = bytes_of("mysql_native_password\0"sv);
  // 0x1FA281 AND the server's 0x81FFF7FE: MariaDB clears CLIENT_LONG_PASSWORD.
  constexpr std::uint32_t negotiated = 0x1FA280;
  struct Case {
    const char* name;
    Login login;
    Bytes expected;
  };
  // The database flag follows whether a name is present, not whether it is empty:
  // client_capabilities leaves it out for an empty name, so the builder has to add it. User and
  // database are cut at their first NUL, since the server would read the rest as the next field.
  const Case cases[] = {
      {"database present",
       {"qp", "secret", "mysql", false},
       concat({fixed_head(negotiated | CLIENT_CONNECT_WITH_DB, 45), bytes_of("qp\0"sv), auth_field,
               bytes_of("mysql\0"sv), native, attributes})},
      {"database empty: flag set, empty name sent",
       {"qp", "secret", "", false},
       concat({fixed_head(negotiated | CLIENT_CONNECT_WITH_DB, 45), bytes_of("qp\0"sv), auth_field,
               Bytes{0}, native, attributes})},
      {"database absent",
       {},
       concat({fixed_head(negotiated, 45), bytes_of("qp\0"sv), auth_field, native, attributes})},
      {"compression",
       {"qp", "secret", std::nullopt, true},
       concat({fixed_head(negotiated | CLIENT_COMPRESS, 45), bytes_of("qp\0"sv), auth_field, native,
               attributes})},
      {"user with a NUL",
       {"q\0p"s, "secret", std::nullopt, false},
       concat({fixed_head(negotiated, 45), bytes_of("q\0"sv), auth_field, native, attributes})},
      {"database with a NUL",
       {"qp", "secret", "my\0sql"s, false},
       concat({fixed_head(negotiated | CLIENT_CONNECT_WITH_DB, 45), bytes_of("qp\0"sv), auth_field,
               bytes_of("my\0"sv), native, attributes})},
      {"no user, no password",
       {std::nullopt, std::nullopt, std::nullopt, false},
       concat({fixed_head(negotiated, 45), Bytes{0}, Bytes{0}, native, attributes})},
      {"empty password",
       {"qp", "", std::nullopt, false},
       concat({fixed_head(negotiated, 45), bytes_of("qp\0"sv), Bytes{0}, native, attributes})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(respond(greeting, c.login), c.expected);
  }
}

TEST(HandshakeResponse, MethodAndFlagsFollowTheGreeting) {
  using testing::GreetingFields;
  auto with = [](auto change) {
    GreetingFields fields;
    change(fields);
    return fields.build();
  };
  // The 8 bytes of the first part and the first 12 of the second in the default GreetingFields.
  const Bytes nonce = bytes_of("ABCDEFGHIJKLMNOPQRST");
  // Scrambles of "secret" with that nonce, computed with Python's hashlib.
  const Bytes native = from_hex("28441590674285e7d03cae7af237504797f70e91");
  const Bytes sha2 = from_hex("d721e183c1f036a196c1389201b8d53f38064a16f1d0923683ab886763152d75");
  // Checks the scrambles first, so that an error in the hashing stops the test here instead of
  // showing up as a packet mismatch.
  ASSERT_EQ(scramble_native("secret", nonce), native);
  ASSERT_EQ(scramble_caching_sha2("secret", nonce), sha2);
  // The server offers everything the client asks for.
  constexpr std::uint32_t asked = 0x1FA281;
  struct Case {
    const char* name;
    Bytes greeting;
    Bytes expected;
  };
  // CLIENT_PLUGIN_AUTH and CLIENT_CONNECT_ATTRS stay set in the response even when the server did
  // not offer them, because the plugin name and the attributes are sent regardless and the flags
  // have to describe the packet.
  const Case cases[] = {
      {"caching_sha2_password named", with([](auto&) {}),
       concat({fixed_head(asked, 45), bytes_of("qp\0"sv), Bytes{32}, sha2,
               bytes_of("caching_sha2_password\0"sv), attributes})},
      {"sha256_password named: native response",
       with([](auto& f) { f.plugin_name = bytes_of("sha256_password\0"sv); }),
       concat({fixed_head(asked, 45), bytes_of("qp\0"sv), Bytes{20}, native,
               bytes_of("mysql_native_password\0"sv), attributes})},
      {"server 5.5.2: collation 33", with([](auto& f) {
         // 5.5.2 gets collation 33 instead of 45. With no name in the greeting, the native method
         // is used and its name is still sent.
         f.version = "5.5.2";
         f.plugin_name.reset();
         f.capabilities &= ~CLIENT_PLUGIN_AUTH;
       }),
       concat({fixed_head(asked, 33), bytes_of("qp\0"sv), Bytes{20}, native,
               bytes_of("mysql_native_password\0"sv), attributes})},
      {"server without CLIENT_CONNECT_ATTRS: the flags follow what is sent",
       with([](auto& f) { f.capabilities &= ~CLIENT_CONNECT_ATTRS; }),
       concat({fixed_head(asked, 45), bytes_of("qp\0"sv), Bytes{32}, sha2,
               bytes_of("caching_sha2_password\0"sv), attributes})},
      {"no CLIENT_SECURE_CONNECTION: data up to its first NUL, then a NUL", with([](auto& f) {
         // This also shortens the nonce: the parser reads only the first 8 bytes and pads them
         // with 12 zeros. The expected bytes have no length in front and hold the entire scramble,
         // which works because this one contains no zero byte.
         f.capabilities &= ~CLIENT_SECURE_CONNECTION;
         f.plugin_name = bytes_of("mysql_native_password\0"sv);
       }),
       concat({fixed_head(asked & ~CLIENT_SECURE_CONNECTION, 45), bytes_of("qp\0"sv),
               scramble_native("secret", concat({bytes_of("ABCDEFGH"), Bytes(12, 0)})), Bytes{0},
               bytes_of("mysql_native_password\0"sv), attributes})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(respond(c.greeting, {}), c.expected);
  }
}

TEST(HandshakeResponse, AuthenticationDataIsCappedAt255Bytes) {
  const std::optional<std::string> user = "u";
  const std::optional<std::string> no_db;
  const Bytes no_attributes = {0};
  // Values on both sides of what one length byte can hold. If the length merely wrapped, 256 would
  // be sent as 0 and 1000 as 232.
  for (std::size_t length : {254u, 255u, 256u, 1000u}) {
    SCOPED_TRACE(length);
    const Bytes data(length, 0x5A);
    HandshakeResponse response{
        CLIENT_SECURE_CONNECTION, 45, &user, data, &no_db, "x", no_attributes};
    const Bytes packet = build_handshake_response(response);
    const std::size_t sent = std::min<std::size_t>(length, 255);
    const std::size_t auth_at = 32 + 2;  // fixed head, then "u\0"
    // After the length byte and the data come "x\0" and the single attributes byte: 256 bytes of
    // data give 34 + 1 + 255 + 2 + 1 = 293.
    ASSERT_EQ(packet.size(), auth_at + 1 + sent + 2 + 1);
    EXPECT_EQ(packet[auth_at], sent);
  }
}

TEST(HandshakeResponse, DataWithoutSecureConnectionEndsAtItsFirstNul) {
  const std::optional<std::string> user = "u";
  const std::optional<std::string> no_db;
  const Bytes data = from_hex("0102 00 0304");
  // No capability is passed in, yet the expected head has the two flags for the plugin name and
  // attributes. With empty attributes the packet ends right after "m\0".
  HandshakeResponse response{0, 33, &user, data, &no_db, "m", {}};
  EXPECT_EQ(build_handshake_response(response),
            concat({fixed_head(CLIENT_PLUGIN_AUTH | CLIENT_CONNECT_ATTRS, 33), bytes_of("u\0"sv),
                    from_hex("0102 00"), bytes_of("m\0"sv)}));
}

}  // namespace
}  // namespace quillpost::client

namespace quillpost::client {
namespace {

// The SSLRequest is the response's first 32 bytes with CLIENT_SSL among the flags: the
// server reads the same head again inside TLS.
TEST(SslRequest, IsTheHeadOfTheResponseThatFollows) {
  testing::GreetingFields mysql;
  mysql.capabilities |= CLIENT_SSL;
  Bytes mariadb = testing::mariadb_10_11_greeting();
  // The captured server had no TLS; the upper byte of its lower capability flags gains
  // CLIENT_SSL (0x0800). It follows the version's NUL, the connection id, the first part of
  // the nonce and the filler.
  const auto version_end = std::find(mariadb.begin() + 1, mariadb.end(), 0) - mariadb.begin();
  mariadb[static_cast<std::size_t>(version_end) + 1 + 4 + 8 + 1 + 1] |= 0x08;
  struct Case {
    const char* name;
    Bytes greeting;
    std::optional<std::string> db_name;
    bool compress;
    std::uint32_t flags;
    std::uint8_t collation;
  };
  const Case cases[] = {
      {"MariaDB, no database", mariadb, std::nullopt, false, 0x1FAA80, 45},
      {"MariaDB, database and compression", mariadb, "app", true, 0x1FAAA8, 45},
      {"MySQL, no database", mysql.build(), std::nullopt, false, 0x1FAA81, 45},
      {"MySQL, database", mysql.build(), "app", false, 0x1FAA89, 45},
      {"MySQL, database and compression", mysql.build(), "app", true, 0x1FAAA9, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto greeting = parse_greeting(c.greeting);
    ASSERT_TRUE(greeting.has_value());
    const PreparedResponse prepared =
        prepare(*greeting, {.db_name = c.db_name, .compress = c.compress});
    const HandshakeResponse response = prepared.response(*greeting, CLIENT_SSL);
    const Bytes request = build_ssl_request(response);
    EXPECT_EQ(request, fixed_head(c.flags, c.collation));
    const Bytes full = build_handshake_response(response);
    ASSERT_GT(full.size(), 32u);
    EXPECT_EQ(request, Bytes(full.begin(), full.begin() + 32));
  }
}

}  // namespace
}  // namespace quillpost::client
