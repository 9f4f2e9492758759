/*
 * Tests parsing of the packet with which a server asks the client to change its authentication
 * method. The packet is a 0xFE header, a method name ended by a NUL, and data that runs to the end
 * of the packet. One table covers accepted packets and the other the exact error text for
 * malformed ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/handshake/auth_switch.hpp"
#include "support/test_bytes.hpp"

namespace quillpost::client {
namespace {

using namespace std::literals;
using test::bytes_of;
using test::concat;
using test::from_hex;

TEST(AuthSwitchRequest, ParsesMethodAndData) {
  struct Case {
    const char* name;
    Bytes packet;
    AuthMethod method;
    std::string plugin_name;
    Bytes data;
  };
  // One NUL at the end of the data is dropped, never two: 61 00 00 leaves 61 00, and the second
  // NUL after sha256_password leaves no data. The caching_sha2_password literal is split after
  // \xfe because the hex escape would otherwise take in the following "ca" as digits.
  const Case cases[] = {
      // MariaDB 10.11.19's answer to COM_CHANGE_USER, captured.
      {"captured switch",
       from_hex("fe 6d7973716c5f6e61746976655f70617373776f726400"
                "403b48377878735943252a466033782754527e45 00"),
       AuthMethod::NativePassword, "mysql_native_password",
       from_hex("403b48377878735943252a466033782754527e45")},
      {"data without a trailing NUL",
       concat({bytes_of("\xfe"
                        "caching_sha2_password\0"sv),
               bytes_of("abc")}),
       AuthMethod::CachingSha2, "caching_sha2_password", bytes_of("abc")},
      {"only one trailing NUL removed",
       concat({bytes_of("\xfemysql_old_password\0"sv), from_hex("61 00 00")}),
       AuthMethod::OldPassword, "mysql_old_password", from_hex("61 00")},
      {"no data",
       bytes_of("\xfemysql_clear_password\0"sv),
       AuthMethod::ClearPassword,
       "mysql_clear_password",
       {}},
      {"unknown method kept by name",
       bytes_of("\xfesha256_password\0\0"sv),
       AuthMethod::Unknown,
       "sha256_password",
       {}},
      {"empty name", bytes_of("\xfe\0"sv), AuthMethod::Unknown, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = parse_auth_switch_request(c.packet);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(request.has_value()) << request.error().text();
    EXPECT_EQ(request->plugin.method, c.method);
    EXPECT_EQ(request->plugin.name, c.plugin_name);
    EXPECT_EQ(Bytes(request->data.begin(), request->data.end()), c.data);
  }
}

TEST(AuthSwitchRequest, RejectsMalformedRequests) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string text;
  };
  // An empty packet fails on reading the header, while a lone 0xFE passes the header and fails on
  // the missing name terminator, hence the different texts.
  const Case cases[] = {
      {"empty", {}, "IoError { can't parse: buf doesn't have enough data }"},
      {"AuthMoreData header", from_hex("01 04"), "IoError { Invalid auth switch request header }"},
      {"OK header", from_hex("00 00 00"), "IoError { Invalid auth switch request header }"},
      {"name without a NUL", bytes_of("\xfemysql_native_password"),
       "IoError { no null terminator for null-terminated string }"},
      {"lone 0xFE", from_hex("fe"), "IoError { no null terminator for null-terminated string }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = parse_auth_switch_request(c.packet);
    // Has to stop the test here, since error() below may only be called when there is no value.
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().text(), c.text);
  }
}

}  // namespace
}  // namespace quillpost::client
