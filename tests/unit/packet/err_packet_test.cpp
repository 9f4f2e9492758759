/*
 * Hands ERR payloads to parse_err_packet and compares the text that ClientError makes of each
 * result with the expected line. Every case goes through the same loop, so a new one needs only a
 * name, the payload bytes and the full text.
 */
#include "client/error/err_packet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_bytes.hpp"

namespace quillpost::client {
namespace {

using test::bytes_of;
using test::concat;
using test::from_hex;

// ERR packets captured from MariaDB 10.11.19 (Debian 12 package), as the client sees them.
TEST(ErrPacket, ReadsCapturedServerErrors) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string text;
  };
  const std::string syntax =
      "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
      "server version for the right syntax to use near 'SELEC 1' at line 1";
  // The error code is sent low byte first: 28 04 is 0x0428, which the text shows as 1064. The five
  // bytes after 23 are the SQL state in ASCII, here 42000, and the message runs to the end.
  const Case cases[] = {
      {"SELEC 1", concat({from_hex("ff 2804 23 3432303030"), bytes_of(syntax)}),
       "MySqlError { ERROR 1064 (42000): " + syntax + " }"},
      {"SELECT @@no_such",
       concat({from_hex("ff a904 23 4859303030"), bytes_of("Unknown system variable 'no_such'")}),
       "MySqlError { ERROR 1193 (HY000): Unknown system variable 'no_such' }"},
      {"table without a default database",
       concat({from_hex("ff 1604 23 3344303030"), bytes_of("No database selected")}),
       "MySqlError { ERROR 1046 (3D000): No database selected }"},
      {"wrong password in the login",
       concat({from_hex("ff 1504 23 3238303030"),
               bytes_of("Access denied for user 'qp'@'localhost' (using password: YES)")}),
       "MySqlError { ERROR 1045 (28000): Access denied for user 'qp'@'localhost' (using "
       "password: YES) }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_err_packet(c.packet, 0x1FA280);
    ASSERT_TRUE(parsed.has_value());
    // Both layers must hold a value before the double dereference below.
    ASSERT_TRUE(parsed->has_value());
    EXPECT_EQ(ClientError(**parsed).text(), c.text);
  }
}

}  // namespace
}  // namespace quillpost::client
