#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/handshake/version.hpp"

namespace quillpost::client {
namespace {

using Version = std::optional<ServerVersion>;

TEST(ServerVersionText, MySqlForm) {
  struct Case {
    std::string text;
    Version expected;
  };
  const Case cases[] = {
      {"8.0.36", ServerVersion{8, 0, 36}},
      {"5.5.3-log", ServerVersion{5, 5, 3}},
      {"5.5.5-10.11.19-MariaDB-0+deb12u1", ServerVersion{5, 5, 5}},
      {"10.11.6-MariaDB", ServerVersion{10, 11, 6}},
      {"99.99.999", ServerVersion{99, 99, 999}},
      {"08.00.001", ServerVersion{8, 0, 1}},
      {"8.0.1234", ServerVersion{8, 0, 123}},  // the rest falls into the trailing group
      {"8.0.36\nsecond line", ServerVersion{8, 0, 36}},
      {"123.4.5", std::nullopt},
      {"1.234.5", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1..2", std::nullopt},
      {"v8.0.1", std::nullopt},
      {" 8.0.1", std::nullopt},
      {"8-0-1", std::nullopt},
      {"\xef\xbc\x98.0.1", std::nullopt},  // a full-width digit is not \d here
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_mysql_version(c.text), c.expected);
  }
}

TEST(ServerVersionText, MariaDbForm) {
  struct Case {
    std::string text;
    Version expected;
  };
  const Case cases[] = {
      {"5.5.5-10.11.19-MariaDB-0+deb12u1", ServerVersion{10, 11, 19}},
      {"5.5.5-10.6.12-MariaDB", ServerVersion{10, 6, 12}},
      {"5.5.5-1.2.3-MariaDB", ServerVersion{1, 2, 3}},
      // The dots of the prefix are unescaped in the expression: any one character.
      {"5x5y5-10.6.12-MariaDB", ServerVersion{10, 6, 12}},
      {"5\xc3\xa9"
       "5\xe2\x82\xac"
       "5-10.6.12-MariaDB",
       ServerVersion{10, 6, 12}},
      {"5\n5.5-10.6.12-MariaDB", std::nullopt},  // except a line feed
      {"5..5-10.6.12-MariaDB", std::nullopt},
      {"5.5.5-10.6.12-mariadb", std::nullopt},
      {"5.5.5-10.6.1234-MariaDB", std::nullopt},
      {"5.5.5-100.6.12-MariaDB", std::nullopt},
      {"5.5.5-10.6.12", std::nullopt},
      {"5.5.5-10.6-MariaDB", std::nullopt},
      {"10.6.12-MariaDB", std::nullopt},
      {" 5.5.5-10.6.12-MariaDB", std::nullopt},
      {"8.0.36", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_mariadb_version(c.text), c.expected);
  }
}

TEST(Collation, Utf8mb4From5_5_3) {
  struct Case {
    std::string version_text;
    std::uint8_t collation;
  };
  const Case cases[] = {
      {"5.5.2", 33},
      {"5.5.3-log", 45},
      {"8.0.36", 45},
      {"garbage", 33},
      {"4.1.22", 33},
      {"5.4.99", 33},
      {"5.5.5-10.11.19-MariaDB-0+deb12u1", 45},
      {"10.0.0", 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version_text);
    EXPECT_EQ(collation_for(parse_mysql_version(c.version_text)), c.collation);
  }
}

}  // namespace
}  // namespace quillpost::client
