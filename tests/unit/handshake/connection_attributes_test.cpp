/*
 * Checks the encoded connection attributes by decoding them into a map and comparing it with the
 * full expected set. A second test looks at the raw length prefix of a long encoding.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "client/handshake/connection_attributes.hpp"

namespace quillpost::client {
namespace {

// Reads the encoded attributes back: a length-encoded total, then key/value pairs.
std::map<std::string, std::string> decode(const Bytes& encoded) {
  ByteReader reader(encoded);
  auto total = reader.read_lenenc_int();
  EXPECT_TRUE(total.has_value());
  // The total counts the bytes after itself, not its own length bytes.
  EXPECT_EQ(*total, reader.remaining());
  std::map<std::string, std::string> attributes;
  while (!reader.empty()) {
    auto key = reader.read_lenenc_bytes();
    auto value = reader.read_lenenc_bytes();
    EXPECT_TRUE(key && value);
    // EXPECT does not stop the function, so this leaves the loop before a missing key or value is
    // dereferenced.
    if (!key || !value) break;
    // emplace reports false for a key already present; without this check the map would hide a
    // duplicate.
    EXPECT_TRUE(
        attributes.emplace(std::string(as_text(*key)), std::string(as_text(*value))).second);
  }
  return attributes;
}

TEST(ConnectionAttributes, SendsExactlyTheSixAttributes) {
  struct Case {
    const char* name;
    std::string first_argument;
    std::string program_name;
  };
  // Each invalid byte becomes its own U+FFFD, and an empty argument still sends program_name with
  // an empty value.
  const Case cases[] = {
      {"plain name", "/usr/local/bin/quillpost", "/usr/local/bin/quillpost"},
      {"invalid UTF-8 replaced", "qp-\xff\xfe", "qp-\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"no argument", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> expected = {
        {"_client_name", "quillpost-mysql"},
        {"_client_version", QUILLPOST_VERSION},
        {"_os", "linux"},
        {"_pid", std::to_string(::getpid())},
        {"_platform", "x86_64"},
        {"program_name", c.program_name},
    };
    EXPECT_EQ(decode(encode_connection_attributes(c.first_argument)), expected);
  }
}

TEST(ConnectionAttributes, TotalLengthIsLengthEncoded) {
  // A long program name pushes the total past 250 bytes.
  const Bytes encoded = encode_connection_attributes(std::string(300, 'p'));
  ASSERT_GE(encoded.size(), 3u);
  EXPECT_EQ(encoded[0], 0xFC);
  // 0xFC announces a two-byte length, low byte first: a total of 400 would read FC 90 01. The 3 is
  // the marker plus those two bytes.
  EXPECT_EQ(encoded[1] | encoded[2] << 8, static_cast<int>(encoded.size() - 3));
  EXPECT_EQ(decode(encoded).at("program_name"), std::string(300, 'p'));
}

}  // namespace
}  // namespace quillpost::client
