#include "client/setup/max_allowed_packet.hpp"

#include <gtest/gtest.h>

namespace quillpost::client {
namespace {

TEST(MaxAllowedPacket, AcceptsOnlyPositiveUnsignedDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"67108864", 67108864},
      {"+4194304", 4194304},
      {"0001024", 1024},
      {"18446744073709551615", 18446744073709551615ull},
      {"00000000000000000000018446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1k", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_max_allowed_packet(c.text), c.value);
  }
}

}  // namespace
}  // namespace quillpost::client
