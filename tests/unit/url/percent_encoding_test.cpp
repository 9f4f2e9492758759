/*
 * Checks percent-encoding and decoding with tables of exact expected strings. The encoder gets one
 * fixed input for every encode set, so two rows differ only where their sets differ. The decoder
 * gets a separate input per row, mainly to show what it must leave alone. Whole strings are
 * compared, so a character encoded by mistake fails a row just as a missed one does.
 */
#include "client/url/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillpost::client::url {
namespace {

// Every printable ASCII character plus a control, DEL and one non-ASCII letter, through each
// encode set: each set must add exactly its own characters to the one it builds on.
TEST(PercentEncode, EachSetEncodesItsCharacters) {
  // The space after \x01 ends the hex escape and is itself part of the input. The last two bytes
  // are one letter in UTF-8 and come out as two escapes, since encoding works on bytes.
  const std::string input =
      std::string("\x01 !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~\x7F") + "\xC3\xA9";
  struct Case {
    const char* name;
    EncodeSet set;
    std::string expected;
  };
  // The query row encodes "#" but leaves the backquote that the fragment row encodes, so neither
  // contains the other. The percent sign stays as it is up to the userinfo row, which keeps
  // existing escapes intact; component and form encode it.
  const Case cases[] = {
      {"c0 control", EncodeSet::C0Control, "%01 !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~%7F%C3%A9"},
      {"fragment", EncodeSet::Fragment,
       "%01%20!%22#$%&'()*+,-./09:;%3C=%3E?@AZ[\\]^_%60az{|}~%7F%C3%A9"},
      {"query", EncodeSet::Query, "%01%20!%22%23$%&'()*+,-./09:;%3C=%3E?@AZ[\\]^_`az{|}~%7F%C3%A9"},
      {"special query", EncodeSet::SpecialQuery,
       "%01%20!%22%23$%&%27()*+,-./09:;%3C=%3E?@AZ[\\]^_`az{|}~%7F%C3%A9"},
      {"path", EncodeSet::Path,
       "%01%20!%22%23$%&'()*+,-./09:;%3C=%3E%3F@AZ[\\]%5E_%60az%7B|%7D~%7F%C3%A9"},
      {"userinfo", EncodeSet::Userinfo,
       "%01%20!%22%23$%&'()*+,-.%2F09%3A%3B%3C%3D%3E%3F%40AZ%5B%5C%5D%5E_%60az%7B%7C%7D~%7F%C3%"
       "A9"},
      {"component", EncodeSet::Component,
       "%01%20!%22%23%24%25%26'()*%2B%2C-.%2F09%3A%3B%3C%3D%3E%3F%40AZ%5B%5C%5D%5E_%60az%7B%7C%"
       "7D~%7F%C3%A9"},
      {"form", EncodeSet::FormUrlencoded,
       "%01%20%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F09%3A%3B%3C%3D%3E%3F%40AZ%5B%5C%5D%5E_%"
       "60az%7B%7C%7D%7E%7F%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_encode(input, c.set), c.expected);
  }
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Output is not scanned again, so "%2525" gives "%25" and not "%". The decoded bytes need not be
  // UTF-8, and a NUL among them is kept, hence the expected string with an explicit length.
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"escape", "a%20b", "a b"},
      {"mixed case hex", "%2f%2F", "//"},
      {"bytes not utf8", "%FF%00", std::string("\xFF\0", 2)},
      {"lone percent", "100%", "100%"},
      {"one digit", "%4", "%4"},
      {"not hex", "%zz%4g", "%zz%4g"},
      {"percent of percent", "%2525", "%25"},
      {"plus stays", "a+b", "a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_decode(c.input), c.expected);
  }
}

}  // namespace
}  // namespace quillpost::client::url
