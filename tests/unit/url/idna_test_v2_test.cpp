// Domain to ASCII against the UTS #46 conformance data as web-platform-tests ships it
// (IdnaTestV2.json, read verbatim), through the host parser of a special URL.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/url/host.hpp"
#include "test_data.hpp"

namespace quillpost::client::url {
namespace {

using testing::KnownDeviation;
using testing::member;

// Inputs are matched by exact equality, so the last two rows, which differ only in the case of
// "ss", are both needed. The empty row also matches an entry without a string "input", since
// member() returns an empty string for it.
constexpr KnownDeviation known_deviations[] = {
    {"",
     "a host is never empty: the URL parser refuses an empty special host before domain to "
     "ASCII, and domain to ASCII itself refuses an empty result"},
    {"\U00032931"
     "20.\u97f3.\ua8661.",
     "U+32931 is assigned after Unicode 15, the version of the ICU in use, which therefore "
     "disallows it"},
    {"\U00032B9A"
     "9\ua369\u17d3.ss",
     "U+32B9A is assigned after Unicode 15"},
    {"\U00032B9A"
     "9\ua369\u17d3.SS",
     "U+32B9A is assigned after Unicode 15"},
};

TEST(IdnaTestV2Data, SpecialHostParser) {
  std::string error;
  auto entries = testing::load_array(testing::upstream_data_path("IdnaTestV2.json"), error);
  ASSERT_TRUE(entries.has_value()) << error;

  int ran = 0;
  for (const auto& entry : *entries) {
    // Array elements that are not objects carry no test case.
    if (!entry.is_object()) continue;
    const std::string input = member(entry, "input");
    if (testing::is_known_deviation(known_deviations, input)) continue;
    SCOPED_TRACE("input: " + input + " (" + member(entry, "comment") + ")");
    ++ran;
    const auto output = entry.find("output");
    // The iterator is dereferenced below, so a missing "output" has to stop the test here.
    ASSERT_NE(output, entry.end());
    const auto host = parse_host(input, /*is_opaque=*/false);
    // Failure gets the same marker on both sides, so one comparison checks refusals and values
    // alike.
    const std::string got = host ? serialize_host(*host) : "<failure>";
    EXPECT_EQ(got, output->is_null() ? "<failure>" : output->get<std::string>());
  }
  // A loop over an empty or badly filtered array would pass without checking anything; this
  // minimum catches that.
  EXPECT_GE(ran, 2600);
}

}  // namespace
}  // namespace quillpost::client::url
