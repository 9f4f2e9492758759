/*
 * Checks validation and lossy decoding of UTF-8 on the same kinds of damage. An error holds a
 * start index and a length, or no length when the input ends inside a sequence that more bytes
 * could complete. The lossy tests show the same division into bad parts, each becoming one U+FFFD.
 */
#include "client/common/utf8.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillpost::client {
namespace {

TEST(Utf8Check, ReportsTheFirstBadSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: valid
  };
  // The index is where the bad sequence starts, not the byte that breaks it. In ab F0 9F 98 x the
  // x at index 5 breaks it, yet the error names index 2 and the 3 bytes before the x.
  const Case cases[] = {
      {"ascii", "SELECT 1", ""},
      {"empty", "", ""},
      {"nul", std::string("a\0b", 3), ""},
      {"four byte", "\xF0\x9F\x98\x80", ""},
      {"bad byte",
       "a\xFF"
       "b",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above max", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third", "\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth", "ab\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"incomplete two", "x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"incomplete emoji", "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"lone lead", "abc\xC3", "incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_utf8(as_bytes(c.bytes));
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
  }
}

TEST(Utf8Check, TextHoldsTheLargestIndex) {
  // The expected digits are those of a 64-bit size_t, 20 in all, the longest index the text has to
  // hold.
  constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ((Utf8Error{largest, 3}).text(),
            "invalid utf-8 sequence of 3 bytes from index 18446744073709551615");
  EXPECT_EQ((Utf8Error{largest, std::nullopt}).text(),
            "incomplete utf-8 byte sequence from index 18446744073709551615");
}

TEST(Utf8Lossy, ReplacesEachMaximalBadSubpart) {
  EXPECT_EQ(utf8_lossy(std::string_view("\xC3\x28")), "\xEF\xBF\xBD(");
  EXPECT_EQ(utf8_lossy(std::string_view("a\xF0\x9F\x98")), "a\xEF\xBF\xBD");
  // E2 82 is a good start cut short by the x, so its two bytes give one replacement; FF gives its
  // own.
  EXPECT_EQ(utf8_lossy(std::string_view("\xE2\x82x\xFF")), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy(std::string_view("ok \xC3\xA9")), "ok \xC3\xA9");
}

}  // namespace
}  // namespace quillpost::client
