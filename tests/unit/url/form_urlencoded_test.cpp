/*
 * Checks how form-encoded text is split into decoded name and value pairs. Pairs keep their order
 * and duplicates, and empty segments between separators give none.
 */
#include "client/url/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillpost::client::url {
namespace {

TEST(FormUrlencoded, SplitsAndDecodesPairs) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<NameValue> expected;
  };
  // Only a literal plus becomes a space; one written as %2B stays a plus. In %C3%28 the first byte
  // lacks its continuation, so it turns into U+FFFD and "(" survives.
  const Case cases[] = {
      {"empty", "", {}},
      {"only separators", "&&", {}},
      {"pairs in order with duplicates", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"no equals", "flag", {{"flag", ""}}},
      {"empty value", "a=", {{"a", ""}}},
      {"empty name", "=5", {{"", "5"}}},
      {"first equals splits", "a=b=c", {{"a", "b=c"}}},
      {"plus is space", "a+b=c+d", {{"a b", "c d"}}},
      {"escaped plus", "a=%2B3307", {{"a", "+3307"}}},
      {"escaped name", "pool%5Fmin=2", {{"pool_min", "2"}}},
      {"invalid utf8", "a=%C3%28", {{"a", "\xEF\xBF\xBD("}}},
      {"bad escape kept", "a=%zz", {{"a", "%zz"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_form_urlencoded(c.input), c.expected);
  }
}

}  // namespace
}  // namespace quillpost::client::url
