/*
 * Tests the byte layout of the COM_CHANGE_USER payload. A default request is altered by one row at
 * a time, built into a packet and compared with fields joined by hand. The rows show which fields
 * depend on the negotiated capabilities and which are sent even when empty.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/common/capability_flags.hpp"
#include "client/handshake/change_user.hpp"
#include "support/test_bytes.hpp"

namespace quillpost::client {
namespace {

using namespace std::literals;
using test::bytes_of;
using test::concat;
using test::from_hex;

// The native scramble of "secret" with the nonce of the captured MariaDB greeting.
const Bytes scramble = from_hex("fa3efda6a4f6c0c1c0c7def2a315f5a3c3dea2ac");
// A length-encoded total of zero, so no key or value follows.
const Bytes no_attributes = {0x00};
// The flags asked for, 0x1FA281, limited to the captured server's 0x81FFF7FE, which clears the
// lowest bit.
constexpr std::uint32_t negotiated = 0x1FA280;

// Owns the values that ChangeUser points to, so it has to outlive the call that builds the packet.
struct Request {
  std::optional<std::string> user = "qp";
  std::optional<std::string> db_name;
  std::uint8_t collation = 45;
  std::uint32_t capabilities = negotiated;
  Bytes auth_data = scramble;
};

Bytes build(const Request& request) {
  ChangeUser change_user{&request.user,       request.auth_data,       &request.db_name,
                         request.collation,   "mysql_native_password", no_attributes,
                         request.capabilities};
  return build_change_user(change_user);
}

// Every field of COM_CHANGE_USER after its command byte. MariaDB 10.11.19 accepted the
// layout of the first row (answering with an authentication switch, then OK).
TEST(ChangeUser, FieldByField) {
  const Bytes auth_field = concat({Bytes{20}, scramble});
  const Bytes plugin = bytes_of("mysql_native_password\0"sv);
  // Starts from a fresh default request for each row, so changes do not leak from one row to the
  // next.
  auto with = [](auto change) {
    Request request;
    change(request);
    return request;
  };
  struct Case {
    const char* name;
    Request request;
    Bytes expected;
  };
  // The collation takes two bytes, low byte first, so 45 becomes 2d 00. An absent user or database
  // still takes one zero byte, and a user containing a NUL is cut there: "q\0p" is sent as "q\0".
  const Case cases[] = {
      {"database absent",
       {},
       concat({bytes_of("qp\0"sv), auth_field, Bytes{0}, from_hex("2d00"), plugin, no_attributes})},
      {"database present", with([](auto& r) { r.db_name = "app"; }),
       concat({bytes_of("qp\0"sv), auth_field, bytes_of("app\0"sv), from_hex("2d00"), plugin,
               no_attributes})},
      {"old server: character set 33", with([](auto& r) { r.collation = 33; }),
       concat({bytes_of("qp\0"sv), auth_field, Bytes{0}, from_hex("2100"), plugin, no_attributes})},
      {"user absent", with([](auto& r) { r.user.reset(); }),
       concat({Bytes{0}, auth_field, Bytes{0}, from_hex("2d00"), plugin, no_attributes})},
      {"user with a NUL", with([](auto& r) { r.user = "q\0p"s; }),
       concat({bytes_of("q\0"sv), auth_field, Bytes{0}, from_hex("2d00"), plugin, no_attributes})},
      {"no password", with([](auto& r) { r.auth_data.clear(); }),
       concat({bytes_of("qp\0"sv), Bytes{0}, Bytes{0}, from_hex("2d00"), plugin, no_attributes})},
      {"without CLIENT_SECURE_CONNECTION", with([](auto& r) {
         // Without this flag the authentication data has no length byte and ends at its first NUL,
         // so 01 02 00 03 goes out as 01 02 00.
         r.capabilities &= ~CLIENT_SECURE_CONNECTION;
         r.auth_data = from_hex("0102 00 03");
       }),
       concat({bytes_of("qp\0"sv), from_hex("0102 00"), Bytes{0}, from_hex("2d00"), plugin,
               no_attributes})},
      {"without CLIENT_PLUGIN_AUTH", with([](auto& r) { r.capabilities &= ~CLIENT_PLUGIN_AUTH; }),
       concat({bytes_of("qp\0"sv), auth_field, Bytes{0}, from_hex("2d00"), no_attributes})},
      {"without CLIENT_CONNECT_ATTRS",
       with([](auto& r) { r.capabilities &= ~CLIENT_CONNECT_ATTRS; }),
       concat({bytes_of("qp\0"sv), auth_field, Bytes{0}, from_hex("2d00"), plugin})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.request), c.expected);
  }
}

}  // namespace
}  // namespace quillpost::client
