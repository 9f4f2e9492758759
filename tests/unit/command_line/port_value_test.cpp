/*
 * Checks how parse_port turns text into a port or into the reason it was refused. The text is read
 * as a signed 64-bit decimal first and compared with 0 to 65535 afterwards, so a number can fail
 * in two ways with different messages.
 */
#include "main/command_line/port_value.hpp"

#include <gtest/gtest.h>

namespace quillpost {
namespace {

TEST(PortValue, ReadsASigned64BitDecimalInRange) {
  struct Case {
    const char* text;
    std::string expected;  // the port, or the reason
  };
  // One sign and any leading zeros are accepted and vanish from the result: "+0070000" is reported
  // as 70000. Spaces, underscores, hex prefixes and non-ASCII digits are refused. The 64-bit
  // limits themselves are still numbers out of range; one step beyond either limit gives the too
  // large or too small message.
  const Case cases[] = {
      {"0", "0"},
      {"999", "999"},
      {"65535", "65535"},
      {"+080", "80"},
      {"-0", "0"},
      {"00000000000000000000000000065535", "65535"},
      {"65536", "65536 is not in 0..=65535"},
      {"-1", "-1 is not in 0..=65535"},
      {"-0001", "-1 is not in 0..=65535"},
      {"+0070000", "70000 is not in 0..=65535"},
      {"9223372036854775807", "9223372036854775807 is not in 0..=65535"},
      {"-9223372036854775808", "-9223372036854775808 is not in 0..=65535"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1 ", "invalid digit found in string"},
      {"1_000", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"\xD9\xA1", "invalid digit found in string"},  // ARABIC-INDIC DIGIT ONE
      // Read left to right: whichever problem comes first is reported.
      {"99999999999999999999x", "number too large to fit in target type"},
      {"x99999999999999999999", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto port = parse_port(c.text);
    // Success and failure are folded into one string, so a port returned where a reason was
    // expected shows up as a plain mismatch.
    EXPECT_EQ(port ? std::to_string(*port) : port.error(), c.expected);
  }
}

}  // namespace
}  // namespace quillpost
