/*
 * Checks the exact texts and the classification of client errors, and the parsing of the server's
 * ERR packets into them. Most tests walk a table of named cases, convert the value to ClientError
 * and compare the complete text, so a change of wording, quoting or spacing shows up here. The
 * parser's tests also cover the capability flag that decides whether a progress report is read as
 * an error.
 */
#include "client/error/client_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "client/common/capability_flags.hpp"
#include "client/error/err_packet.hpp"
#include "support/test_bytes.hpp"

namespace quillpost::client {
namespace {

using test::bytes_of;
using test::concat;

TEST(ClientErrorText, WrapsEachKindInItsWord) {
  struct Case {
    const char* name;
    ClientError error;
    std::string text;
  };
  // Each value converts to ClientError on its own, and the outer word follows from its type; an
  // I/O error passed through transport() appears inside a CodecError instead. An empty server
  // message leaves two spaces before the brace, one from each side of it. Unknown status flags are
  // printed in binary: 0x8002 has bits 15 and 1 set, giving 1000000000000010.
  const Case cases[] = {
      {"io message", IoError::from_message(IoMessage::ServerDisconnected),
       "IoError { server disconnected }"},
      {"codec io", ClientError::transport(IoError::from_message(IoMessage::BytesRemainingOnStream)),
       "CodecError { IO error: `bytes remaining on stream' }"},
      {"codec too large", CodecError::packet_too_large(),
       "CodecError { Packet is larger than max_allowed_packet }"},
      {"codec out of sync", CodecError::packets_out_of_sync(),
       "CodecError { Packets out of sync }"},
      {"codec bad header", CodecError::bad_compressed_header(),
       "CodecError { Bad compressed packet header }"},
      {"server", MySqlError{1064, "42000", "M"}, "MySqlError { ERROR 1064 (42000): M }"},
      {"server empty message", MySqlError{1105, "HY000", ""},
       "MySqlError { ERROR 1105 (HY000):  }"},
      {"timeout", DriverError::connect_timeout(),
       "DriverError { Could not connect: connection timeout }"},
      {"protocol", DriverError::unsupported_protocol(9),
       "DriverError { Unsupported protocol version 9 }"},
      {"41", DriverError::protocol41_required(),
       "DriverError { Server must set CLIENT_PROTOCOL_41 flag }"},
      {"unexpected", DriverError::unexpected_packet(), "DriverError { Unexpected packet }"},
      {"setup", DriverError::setup_failed(), "DriverError { Could not setup connection }"},
      {"plugin", DriverError::unknown_auth_plugin("sha256_password"),
       "DriverError { Unknown authentication protocol: `sha256_password` }"},
      {"old", DriverError::old_password_insecure(),
       "DriverError { `old_mysql_password` plugin is insecure and disabled by default }"},
      {"url parse", UrlError::parse("empty host"), "UrlError { URL ParseError { empty host } }"},
      {"scheme", UrlError::unsupported_scheme("postgres"),
       "UrlError { URL scheme `postgres' is not supported }"},
      {"value", UrlError::invalid_parameter_value("abc", "port"),
       "UrlError { Invalid value `abc' for URL parameter `port' }"},
      {"unknown", UrlError::unknown_parameter("Pool_Min"),
       "UrlError { Unknown URL parameter `Pool_Min' }"},
      {"pool", UrlError::invalid_pool_constraints(5, 2),
       "UrlError { Invalid pool constraints: pool_min (5) > pool_max (2) }"},
      {"invalid", UrlError::invalid(), "UrlError { Invalid or incomplete connection URL }"},
      {"column type", IoError::unknown_column_type(14), "IoError { Unknown column type 14 }"},
      {"status flags", IoError::unknown_status_flags(0x8002),
       "IoError { Unknown flags in the raw value of StatusFlags (raw=1000000000000010) }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
    // Asking twice must give the same text, so rendering may not use up or alter the error.
    EXPECT_EQ(c.error.text(), c.error.text());
  }
}

TEST(ClientErrorText, SystemErrorsUseTheCLibraryDescription) {
  // The wording is taken from the C library at run time, so the test does not depend on its exact
  // phrase. The numbers 104 and 111 are fixed in the expected text and are Linux's values of these
  // two errno constants.
  const std::string reset = std::strerror(ECONNRESET);
  EXPECT_EQ(ClientError(ClientError::transport(IoError::from_errno(ECONNRESET))).text(),
            "CodecError { IO error: `" + reset + " (os error 104)' }");
  const std::string refused = std::strerror(ECONNREFUSED);
  EXPECT_EQ(
      ClientError(DriverError::could_not_connect("db:3306", IoError::from_errno(ECONNREFUSED)))
          .text(),
      "DriverError { Could not connect to address `db:3306': " + refused + " (os error 111) }");
}

TEST(ClientErrorKinds, OnlyATimeoutHasAKindOfItsOwn) {
  EXPECT_EQ(IoError::from_errno(ETIMEDOUT).kind(), IoErrorKind::TimedOut);
  // An interrupted call and a refused connection are both plain Other; callers can tell only a
  // timeout by its kind.
  EXPECT_EQ(IoError::from_errno(EINTR).kind(), IoErrorKind::Other);
  EXPECT_EQ(IoError::from_errno(ECONNREFUSED).kind(), IoErrorKind::Other);
  EXPECT_EQ(IoError::from_message(IoMessage::ServerDisconnected).kind(), IoErrorKind::Other);
  EXPECT_TRUE(ClientError(MySqlError{}).is_server_error());
  EXPECT_FALSE(ClientError(DriverError::setup_failed()).is_server_error());
}

TEST(ErrPacket, BuildsTheServerRecord) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string text;
  };
  // After the 0xFF byte comes the code, low byte first: 0x28, 0x04 is 0x0428, or 1064. A '#'
  // announces a state of exactly five characters, so "#4200" is too short and fails, while a
  // packet without the marker gets HY000. An invalid UTF-8 byte becomes U+FFFD: of C3 28, the
  // first is replaced and the second stays as "(".
  const Case cases[] = {
      {"marker", concat({Bytes{0xFF, 0x28, 0x04}, bytes_of("#42000You have an error")}),
       "MySqlError { ERROR 1064 (42000): You have an error }"},
      {"no marker", concat({Bytes{0xFF, 0x51, 0x04}, bytes_of("x")}),
       "MySqlError { ERROR 1105 (HY000): x }"},
      {"three bytes", Bytes{0xFF, 0x51, 0x04}, "MySqlError { ERROR 1105 (HY000):  }"},
      {"two bytes", Bytes{0xFF, 0x51}, "IoError { can't parse: buf doesn't have enough data }"},
      {"short state", concat({Bytes{0xFF, 0x51, 0x04}, bytes_of("#4200")}),
       "IoError { can't parse: buf doesn't have enough data }"},
      {"empty message with state", concat({Bytes{0xFF, 0x51, 0x04}, bytes_of("#HY000")}),
       "MySqlError { ERROR 1105 (HY000):  }"},
      {"invalid utf8", Bytes{0xFF, 0x51, 0x04, 0xC3, 0x28},
       "MySqlError { ERROR 1105 (HY000): \xEF\xBF\xBD( }"},
      {"progress without capability", Bytes{0xFF, 0xFF, 0xFF, 0x01},
       "MySqlError { ERROR 65535 (HY000): \x01 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_err_packet(c.packet, 0);
    // Two layers are unwrapped here, the Result and the optional within it. With capabilities of
    // 0, the packets that parse hold a record, even the one whose code is 0xFFFF.
    std::string text = parsed ? ClientError(**parsed).text() : parsed.error().text();
    EXPECT_EQ(text, c.text);
  }
}

TEST(ErrPacket, ProgressReportIsSkippedOnlyWithTheCapability) {
  const Bytes progress = Bytes{0xFF, 0xFF, 0xFF, 0x01, 0x02};
  auto parsed = parse_err_packet(progress, CLIENT_PROGRESS_OBSOLETE);
  ASSERT_TRUE(parsed);
  // A skipped report is a success without a record, so a caller has to look at the optional as
  // well as the Result.
  EXPECT_FALSE(parsed->has_value());
}

TEST(ClientErrorKinds, OnlyErrorTenFortySevenWithItsStateIsANodeThatIsNotReady) {
  struct Case {
    const char* name;
    ClientError error;
    bool not_ready;
  };
  // Code and state must both match: 1047 with HY000 fails the test, and so does 08S01 with 1053.
  const Case cases[] = {
      {"1047 08S01", MySqlError{1047, "08S01", "WSREP has not yet prepared node"}, true},
      {"1047 another state", MySqlError{1047, "HY000", "x"}, false},
      {"another code, same state", MySqlError{1053, "08S01", "Server shutdown"}, false},
      {"syntax error", MySqlError{1064, "42000", "syntax"}, false},
      {"not a server error", DriverError::connect_timeout(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_node_not_ready(), c.not_ready);
  }
}

}  // namespace
}  // namespace quillpost::client
