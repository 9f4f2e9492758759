#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/handshake/scramble.hpp"
#include "unit/handshake/greeting_builder.hpp"

namespace quillpost::client {
namespace {

using test::bytes_of;
using test::concat;
using test::from_hex;

// The nonce of the captured MariaDB greeting; the server accepted the native scramble below.
const Bytes native_nonce = testing::mariadb_10_11_nonce();
// The nonce of a second captured greeting, whose first 8 bytes the same server accepted in an
// old-password login of the account qpold/"oldpw".
const Bytes old_nonce = from_hex("4f27722d26753d703c7869257b5c3e5c373b6568");

// Expected values computed once with Python: hashlib for SHA-1 and SHA-256, and a direct
// transcription of the pre-4.1 algorithm whose hash matched the server's OLD_PASSWORD().
TEST(Scramble, KnownAnswers) {
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  const Case cases[] = {
      {"native, accepted by MariaDB 10.11", scramble_native("secret", native_nonce),
       from_hex("fa3efda6a4f6c0c1c0c7def2a315f5a3c3dea2ac")},
      {"native, UTF-8 password", scramble_native("p\xc3\xa4sswörd", native_nonce),
       from_hex("da198960171ebdee12ee7c936c54426c65154997")},
      {"caching_sha2", scramble_caching_sha2("secret", native_nonce),
       from_hex("20996390a30fa7ef1aef98e162d513f72e0f497c048875327d154b705bed0e09")},
      {"old, accepted by MariaDB 10.11", scramble_old("oldpw", old_nonce),
       from_hex("5a4145524f424652")},
      {"old skips spaces and tabs of the password", scramble_old(" old\tpw ", old_nonce),
       from_hex("5a4145524f424652")},
      {"old uses only 8 nonce bytes", scramble_old("oldpw", ByteView(old_nonce).first(8)),
       from_hex("5a4145524f424652")},
      {"old with a 3-byte nonce", scramble_old("oldpw", bytes_of("abc")),
       from_hex("5b475c5d464e594e")},
      {"old skips spaces and tabs of the nonce", scramble_old("oldpw", bytes_of("a b\tc")),
       from_hex("5b475c5d464e594e")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(Scramble, EmptyPasswordGivesNothing) {
  EXPECT_TRUE(scramble_native("", native_nonce).empty());
  EXPECT_TRUE(scramble_caching_sha2("", native_nonce).empty());
  EXPECT_TRUE(scramble_old("", old_nonce).empty());
}

TEST(InitialAuthData, ProducesEachMethodsData) {
  const AuthPlugin native{AuthMethod::NativePassword, "mysql_native_password"};
  const AuthPlugin sha2{AuthMethod::CachingSha2, "caching_sha2_password"};
  const AuthPlugin old{AuthMethod::OldPassword, "mysql_old_password"};
  const AuthPlugin clear{AuthMethod::ClearPassword, "mysql_clear_password"};
  const AuthPlugin unknown{AuthMethod::Unknown, "sha256_password"};
  const std::optional<std::string> secret = "secret";
  struct Case {
    const char* name;
    AuthPlugin plugin;
    std::optional<std::string> password;
    Bytes expected;
  };
  const Case cases[] = {
      {"native", native, secret, scramble_native("secret", native_nonce)},
      {"caching_sha2", sha2, secret, scramble_caching_sha2("secret", native_nonce)},
      {"old", old, secret, scramble_old("secret", native_nonce)},
      {"clear", clear, secret, bytes_of("secret")},
      {"unknown", unknown, secret, {}},
      {"absent password", native, std::nullopt, {}},
      {"empty password", sha2, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(initial_auth_data(c.plugin, c.password, native_nonce), c.expected);
  }
  EXPECT_EQ(initial_auth_data(native, secret, native_nonce).size(), 20u);
  EXPECT_EQ(initial_auth_data(sha2, secret, native_nonce).size(), 32u);
}

TEST(AuthSwitchResponse, OldAndClearEndWithAZeroByte) {
  const AuthPlugin native{AuthMethod::NativePassword, "mysql_native_password"};
  const AuthPlugin sha2{AuthMethod::CachingSha2, "caching_sha2_password"};
  const AuthPlugin old{AuthMethod::OldPassword, "mysql_old_password"};
  const AuthPlugin clear{AuthMethod::ClearPassword, "mysql_clear_password"};
  const AuthPlugin unknown{AuthMethod::Unknown, "sha256_password"};
  struct Case {
    const char* name;
    AuthPlugin plugin;
    std::optional<std::string> password;
    ByteView nonce;
    Bytes expected;
  };
  const Case cases[] = {
      // The 9 bytes the captured old-password login sent after the server's lone 0xFE.
      {"old", old, "oldpw", old_nonce, from_hex("5a4145524f424652 00")},
      {"clear", clear, "secret", native_nonce, bytes_of(std::string_view("secret\0", 7))},
      {"native", native, "secret", native_nonce, scramble_native("secret", native_nonce)},
      {"caching_sha2", sha2, "secret", native_nonce, scramble_caching_sha2("secret", native_nonce)},
      {"unknown", unknown, "secret", native_nonce, {}},
      {"old, empty password: not even the zero byte", old, "", old_nonce, {}},
      {"clear, absent password", clear, std::nullopt, native_nonce, {}},
      {"old, empty nonce, empty password", old, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = auth_switch_response(c.plugin, c.password, c.nonce);
    ASSERT_TRUE(data.has_value()) << data.error().text();
    EXPECT_EQ(*data, c.expected);
  }
  auto empty_nonce = auth_switch_response(old, "oldpw", {});
  ASSERT_FALSE(empty_nonce.has_value());
  EXPECT_EQ(empty_nonce.error().text(), "IoError { empty authentication nonce from the server }");
}

}  // namespace
}  // namespace quillpost::client
