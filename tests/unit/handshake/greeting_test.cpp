/*
 * Tests parsing of the server's first packet and the choice of authentication method made from it.
 * A captured MariaDB packet checks the fields together and is cut at successive lengths, while
 * GreetingFields builds variants that differ from a default MySQL 8.0 greeting. The later tests
 * cover the order of the checks, the status flags, lossy decoding of text, and how a plugin name
 * becomes a method. Error texts are compared exactly, so they also show which check failed first.
 */
#include "client/handshake/greeting.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client/common/capability_flags.hpp"
#include "unit/handshake/greeting_builder.hpp"

namespace quillpost::client {
namespace {

using namespace std::literals;
using test::bytes_of;
using test::concat;
using testing::GreetingFields;

// Reported when a field of known length runs past the end of the packet.
const std::string not_enough_data = "IoError { can't parse: buf doesn't have enough data }";
// Reported when a text field has no terminator before the packet ends, even if the packet was
// simply cut short.
const std::string no_nul = "IoError { no null terminator for null-terminated string }";

// The server puts 5.5.5- before its real version, so one text gives two versions: 5.5.5 as the
// server version and 10.11.19 as the MariaDB version. The capabilities arrive in two halves, F7FE
// and 81FF, which join to 0x81FFF7FE.
TEST(Greeting, ParsesTheCapturedMariaDbGreeting) {
  auto greeting = parse_greeting(testing::mariadb_10_11_greeting());
  ASSERT_TRUE(greeting.has_value()) << greeting.error().text();
  EXPECT_EQ(greeting->protocol_version, 10);
  EXPECT_EQ(greeting->version_text, "5.5.5-10.11.19-MariaDB-0+deb12u1");
  EXPECT_EQ(greeting->connection_id, 10u);
  EXPECT_EQ(greeting->capabilities, testing::mariadb_10_11_capabilities);
  EXPECT_EQ(greeting->charset, 45);
  EXPECT_EQ(greeting->status_flags, 0x0002);
  EXPECT_EQ(greeting->nonce, testing::mariadb_10_11_nonce());
  EXPECT_EQ(greeting->auth_plugin_name, bytes_of("mysql_native_password"));
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(greeting->server_version, (ServerVersion{5, 5, 5}));
  EXPECT_EQ(greeting->mariadb_version, (ServerVersion{10, 11, 19}));
}

// The second nonce part takes the announced length minus 8, but at least 13 bytes, and an
// announcement of 136 falls back to 13. Whatever its size, the nonce is the 8 bytes of the first
// part plus the first 12 of the second.
TEST(Greeting, NonceAndPluginNameFollowTheCapabilities) {
  struct Case {
    const char* name;
    GreetingFields fields;
    Bytes nonce;
    std::optional<Bytes> plugin_name;
  };
  auto with = [](auto change) {
    GreetingFields fields;
    change(fields);
    return fields;
  };
  // The first part's 8 letters plus 12 of the second; the 13th byte, normally a NUL, is not part
  // of the nonce.
  const Bytes twenty = bytes_of("ABCDEFGHIJKLMNOPQRST");
  const Bytes thirty = bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcd");
  const Bytes caching = bytes_of("caching_sha2_password");
  const Case cases[] = {
      {"usual 21-byte announcement", {}, twenty, caching},
      {"announced 22: second part of 14 bytes", with([](auto& f) {
         // 22 minus 8 gives 14 bytes: 13 letters and a NUL. If only 13 were consumed, the NUL
         // would end up at the front of the plugin name.
         f.auth_data_length = 22;
         f.auth_data_2 = bytes_of("IJKLMNOPQRSTU\0"sv);
       }),
       twenty, caching},
      {"announced 30: second part of 22 bytes, nonce cut to 20", with([](auto& f) {
         f.auth_data_length = 30;
         f.auth_data_2 = bytes_of("IJKLMNOPQRSTUVWXYZabcd");
       }),
       twenty, caching},
      {"announced 135: second part of 127 bytes", with([](auto& f) {
         // The largest announcement in the table that is followed: 135 minus 8 is 127 bytes, of
         // which 12 reach the nonce.
         f.auth_data_length = 135;
         f.auth_data_2 = Bytes(127, 'x');
       }),
       concat({bytes_of("ABCDEFGH"), Bytes(12, 'x')}), caching},
      {"announced 136: back to 13 bytes", with([](auto& f) { f.auth_data_length = 136; }), twenty,
       caching},
      {"announced 0: 13 bytes", with([](auto& f) { f.auth_data_length = 0; }), twenty, caching},
      {"announced 21 with a short second part: the name absorbs the rest", with([](auto& f) {
         // Only 12 bytes here, while 13 are read, so the X that starts the name field is consumed
         // as the thirteenth and the name begins after it.
         f.auth_data_2 = bytes_of("IJKLMNOPQRST");
         f.plugin_name = bytes_of("Xmysql_native_password");
       }),
       twenty, bytes_of("mysql_native_password")},
      {"no CLIENT_SECURE_CONNECTION: first part padded with zeros",
       with([](auto& f) { f.capabilities &= ~CLIENT_SECURE_CONNECTION; }),
       concat({bytes_of("ABCDEFGH"), Bytes(12, 0)}), caching},
      {"no CLIENT_PLUGIN_AUTH: no name even with bytes left",
       with([](auto& f) { f.capabilities &= ~CLIENT_PLUGIN_AUTH; }), twenty, std::nullopt},
      {"name without a NUL", with([&](auto& f) { f.plugin_name = caching; }), twenty, caching},
      {"only one trailing NUL removed", with([&](auto& f) {
         // Of the two NULs one is removed and the other stays in the name, which is therefore no
         // longer an exact method name.
         f.plugin_name = concat({caching, Bytes{0, 0}});
       }),
       twenty, concat({caching, Bytes{0}})},
      {"CLIENT_PLUGIN_AUTH with nothing left: empty name",
       with([](auto& f) { f.plugin_name.reset(); }), twenty, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The packet is a temporary that is gone after this statement, so the checks below depend on
    // Greeting not referring to its bytes.
    auto greeting = parse_greeting(c.fields.build());
    ASSERT_TRUE(greeting.has_value()) << greeting.error().text();
    EXPECT_EQ(greeting->nonce, c.nonce);
    // Compares optionals: an absent name (no CLIENT_PLUGIN_AUTH) and a present but empty one are
    // different results.
    EXPECT_EQ(greeting->auth_plugin_name, c.plugin_name);
  }
}

TEST(Greeting, EveryCutBeforeTheNameFails) {
  const Bytes full = testing::mariadb_10_11_greeting();
  const std::size_t version_end = 1 + 32;           // index of the version's NUL
  // The packet has 100 bytes, so the name starts at index 78 and the loop tries the lengths 0 to
  // 77.
  const std::size_t name_start = full.size() - 22;  // "mysql_native_password\0"
  for (std::size_t length = 0; length < name_start; ++length) {
    SCOPED_TRACE(length);
    auto greeting = parse_greeting(ByteView(full).first(length));
    ASSERT_FALSE(greeting.has_value());
    // The version's NUL sits at index 33, so lengths 1 to 33 lack it. Length 0 already fails on
    // the protocol byte, and from 34 on the version is complete and a later field runs short.
    const bool version_cut = length >= 1 && length <= version_end;
    EXPECT_EQ(greeting.error().text(), version_cut ? no_nul : not_enough_data);
  }
  // From the name on, a cut only shortens the name.
  auto cut_name = parse_greeting(ByteView(full).first(name_start + 5));
  ASSERT_TRUE(cut_name.has_value());
  EXPECT_EQ(cut_name->auth_plugin_name, bytes_of("mysql"));
}

// Several rows break more than one rule at once, and the expected text names the check that has to
// come first. Swapping two checks in the parser would leave the single-fault rows passing but fail
// these.
TEST(Greeting, ChecksProtocolThenProtocol41ThenStatusFlags) {
  struct Case {
    const char* name;
    GreetingFields fields;
    std::string text;
  };
  auto with = [](auto change) {
    GreetingFields fields;
    change(fields);
    return fields;
  };
  const std::string unsupported = "DriverError { Unsupported protocol version 9 }";
  const std::string need41 = "DriverError { Server must set CLIENT_PROTOCOL_41 flag }";
  const Case cases[] = {
      {"protocol 9", with([](auto& f) { f.protocol_version = 9; }), unsupported},
      {"protocol 9 without 41 and bad flags", with([](auto& f) {
         f.protocol_version = 9;
         // The missing flag and the bad status are both present, yet only the protocol version is
         // reported.
         f.capabilities &= ~CLIENT_PROTOCOL_41;
         f.status_flags = 0x8002;
       }),
       unsupported},
      {"no CLIENT_PROTOCOL_41", with([](auto& f) { f.capabilities &= ~CLIENT_PROTOCOL_41; }),
       need41},
      {"no CLIENT_PROTOCOL_41 and bad flags", with([](auto& f) {
         f.capabilities &= ~CLIENT_PROTOCOL_41;
         // 0x0004 would be rejected by itself, but the missing CLIENT_PROTOCOL_41 is reported
         // before the status flags are judged.
         f.status_flags = 0x0004;
       }),
       need41},
      {"status flags 0x8002", with([](auto& f) { f.status_flags = 0x8002; }),
       "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }"},
      {"second part cut", with([](auto& f) {
         f.auth_data_length = 40;
         // 40 announced means 32 bytes for the second part. The 13 bytes there plus the 22 of the
         // default name would be enough to fill it, so the name has to go for the read to fail.
         f.plugin_name.reset();
       }),
       not_enough_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto greeting = parse_greeting(c.fields.build());
    ASSERT_FALSE(greeting.has_value());
    EXPECT_EQ(greeting.error().text(), c.text);
  }
}

// SERVER_STATUS_ANSI_QUOTES (0x8000) is judged by the server this greeting itself names.
TEST(Greeting, AnsiQuotesBitIsAcceptedOnlyFromMariaDb) {
  const std::string mariadb = "5.5.5-10.11.19-MariaDB-0+deb12u1";
  struct Case {
    const char* name;
    std::string version;
    std::uint16_t status_flags;
    std::string error;  // empty: stored
  };
  // Only the 0x8000 bit depends on the server; 0x0004 is refused from both. The error prints the
  // raw value in binary without leading zeros, so 0x0004 appears as 100.
  const Case cases[] = {
      {"0x8002 from MySQL 8.0", "8.0.36", 0x8002,
       "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }"},
      {"0x8002 from MariaDB", mariadb, 0x8002, ""},
      {"0x0004 from MySQL 8.0", "8.0.36", 0x0004,
       "IoError { Unknown flags in the raw value of StatusFlags (raw=100) }"},
      {"0x0004 from MariaDB", mariadb, 0x0004,
       "IoError { Unknown flags in the raw value of StatusFlags (raw=100) }"},
      // Without the 5.5.5- prefix the text names no MariaDB version.
      {"0x8002 from a MariaDB text without the prefix", "10.11.19-MariaDB", 0x8002,
       "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GreetingFields fields;
    fields.version = c.version;
    fields.status_flags = c.status_flags;
    auto greeting = parse_greeting(fields.build());
    if (c.error.empty()) {
      ASSERT_TRUE(greeting.has_value()) << greeting.error().text();
      EXPECT_EQ(greeting->status_flags, c.status_flags);
    } else {
      ASSERT_FALSE(greeting.has_value());
      EXPECT_EQ(greeting.error().text(), c.error);
    }
  }
}

TEST(Greeting, VersionTextIsDecodedLossily) {
  GreetingFields fields;
  // 0xFF is not valid UTF-8 and becomes U+FFFD in the text, while the numbers before it are still
  // read as 8.0.1.
  fields.version = "8.0.1-\xff";
  auto greeting = parse_greeting(fields.build());
  ASSERT_TRUE(greeting.has_value());
  EXPECT_EQ(greeting->version_text, "8.0.1-\xEF\xBF\xBD");
  EXPECT_EQ(greeting->server_version, (ServerVersion{8, 0, 1}));
  EXPECT_EQ(greeting->mariadb_version, std::nullopt);
}

TEST(AuthPluginName, RecognisesTheFourMethodsByExactName) {
  struct Case {
    std::string_view name;
    AuthMethod method;
    std::string kept;
  };
  // One trailing NUL is ignored; with two, the name keeps one and no longer matches. Matching is
  // case-sensitive, and an unrecognised name is still kept, with invalid UTF-8 replaced.
  const Case cases[] = {
      {"mysql_old_password", AuthMethod::OldPassword, "mysql_old_password"},
      {"mysql_clear_password", AuthMethod::ClearPassword, "mysql_clear_password"},
      {"mysql_native_password", AuthMethod::NativePassword, "mysql_native_password"},
      {"caching_sha2_password", AuthMethod::CachingSha2, "caching_sha2_password"},
      {"caching_sha2_password\0"sv, AuthMethod::CachingSha2, "caching_sha2_password"},
      {"caching_sha2_password\0\0"sv, AuthMethod::Unknown, "caching_sha2_password\0"s},
      {"sha256_password", AuthMethod::Unknown, "sha256_password"},
      {"MYSQL_NATIVE_PASSWORD", AuthMethod::Unknown, "MYSQL_NATIVE_PASSWORD"},
      {"", AuthMethod::Unknown, ""},
      {"auth_\xff", AuthMethod::Unknown, "auth_\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    AuthPlugin plugin = auth_plugin_from_name(as_bytes(c.name));
    EXPECT_EQ(plugin.method, c.method);
    EXPECT_EQ(plugin.name, c.kept);
  }
}

// A missing name and any listed name other than caching_sha2_password lead to the native method,
// and the returned name changes with it. A server that wants something else can still ask for it
// with an authentication switch request.
TEST(AuthPluginName, OnlyCachingSha2IsUsedFromTheGreeting) {
  struct Case {
    const char* name;
    std::optional<Bytes> plugin_name;
    AuthMethod method;
    std::string kept;
  };
  const Case cases[] = {
      {"caching_sha2_password", bytes_of("caching_sha2_password"), AuthMethod::CachingSha2,
       "caching_sha2_password"},
      {"no name", std::nullopt, AuthMethod::NativePassword, "mysql_native_password"},
      {"native", bytes_of("mysql_native_password"), AuthMethod::NativePassword,
       "mysql_native_password"},
      {"old", bytes_of("mysql_old_password"), AuthMethod::NativePassword, "mysql_native_password"},
      {"clear", bytes_of("mysql_clear_password"), AuthMethod::NativePassword,
       "mysql_native_password"},
      {"sha256_password", bytes_of("sha256_password"), AuthMethod::NativePassword,
       "mysql_native_password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the plugin name is filled in, since the choice is expected to depend on nothing else in
    // the greeting.
    Greeting greeting;
    greeting.auth_plugin_name = c.plugin_name;
    AuthPlugin plugin = initial_auth_plugin(greeting);
    EXPECT_EQ(plugin.method, c.method);
    EXPECT_EQ(plugin.name, c.kept);
  }
}

}  // namespace
}  // namespace quillpost::client
