// The URL parser against the web-platform-tests URL data, read verbatim, and against our own
// cases in a file of the same format. Only entries without a base URL apply: the parser has
// no base-URL support.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "client/url/parser.hpp"
#include "client/url/serializer.hpp"
#include "test_data.hpp"

namespace quillpost::client::url {
namespace {

using testing::KnownDeviation;
using testing::member;

// Entries this parser is known to get wrong. None at present.
constexpr std::array<KnownDeviation, 0> known_deviations{};

// Runs every entry of a urltestdata-format file whose base is null; returns how many ran.
int run_file(const std::string& path) {
  std::string error;
  auto entries = testing::load_array(path, error);
  EXPECT_TRUE(entries.has_value()) << error;
  if (!entries) return 0;

  int ran = 0;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;  // a comment
    if (testing::has_value(entry, "base")) continue;
    const std::string input = member(entry, "input");
    if (testing::is_known_deviation(known_deviations, input)) continue;
    SCOPED_TRACE("input: " + input);
    ++ran;

    const auto parsed = parse(input);
    const auto failure = entry.find("failure");
    if (failure != entry.end() && *failure == true) {
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << serialize(*parsed);
      continue;
    }
    if (!parsed.has_value()) {
      ADD_FAILURE() << "failed with: " << reason(parsed.error());
      continue;
    }
    const Components got = components(*parsed);
    EXPECT_EQ(got.href, member(entry, "href"));
    EXPECT_EQ(got.protocol, member(entry, "protocol"));
    EXPECT_EQ(got.username, member(entry, "username"));
    EXPECT_EQ(got.password, member(entry, "password"));
    EXPECT_EQ(got.host, member(entry, "host"));
    EXPECT_EQ(got.hostname, member(entry, "hostname"));
    EXPECT_EQ(got.port, member(entry, "port"));
    EXPECT_EQ(got.pathname, member(entry, "pathname"));
    EXPECT_EQ(got.search, member(entry, "search"));
    EXPECT_EQ(got.hash, member(entry, "hash"));

    // A serialised URL reads back as itself.
    const auto again = parse(got.href);
    if (!again.has_value()) {
      ADD_FAILURE() << "href does not parse again: " << got.href;
      continue;
    }
    EXPECT_EQ(serialize(*again), got.href);
  }
  return ran;
}

TEST(UrlTestData, UpstreamEntriesWithoutBase) {
  // 555 entries of the file have a null base; a much smaller count means the loader broke.
  EXPECT_GE(run_file(testing::upstream_data_path("urltestdata.json")), 500);
}

TEST(UrlTestData, OwnEntries) {
  EXPECT_GT(run_file(testing::own_data_path("own_urltestdata.json")), 0);
}

}  // namespace
}  // namespace quillpost::client::url
