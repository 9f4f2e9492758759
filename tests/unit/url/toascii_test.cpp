// Domain to ASCII against the web-platform-tests toascii data, read verbatim: each input is
// run through the host parser of a special URL, and as the host of an https URL.
#include <gtest/gtest.h>

#include <string>

#include "client/url/host.hpp"
#include "client/url/parser.hpp"
#include "client/url/serializer.hpp"
#include "test_data.hpp"

namespace quillpost::client::url {
namespace {

using testing::member;

TEST(ToAsciiData, SpecialHostParser) {
  std::string error;
  auto entries = testing::load_array(testing::upstream_data_path("toascii.json"), error);
  ASSERT_TRUE(entries.has_value()) << error;

  int ran = 0;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const std::string input = member(entry, "input");
    SCOPED_TRACE("input: " + input);
    ++ran;
    const auto output = entry.find("output");
    ASSERT_NE(output, entry.end());

    const auto host = parse_host(input, /*is_opaque=*/false);
    const auto url = parse("https://" + input + "/x");
    if (output->is_null()) {
      EXPECT_FALSE(host.has_value()) << "host parsed as " << serialize_host(*host);
      EXPECT_FALSE(url.has_value()) << "URL parsed as " << serialize(*url);
      continue;
    }
    const std::string expected = output->get<std::string>();
    EXPECT_EQ(host ? serialize_host(*host) : "failure: " + std::string(reason(host.error())),
              expected);
    EXPECT_EQ(url ? components(*url).hostname : "failure: " + std::string(reason(url.error())),
              expected);
  }
  EXPECT_GE(ran, 80);
}

}  // namespace
}  // namespace quillpost::client::url
