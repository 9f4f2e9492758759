/*
 * Checks the choice of a suggestion for a misspelt long option, and the similarity measure on its
 * own. The measure is the Jaro similarity, from 0 for nothing in common to 1 for equal, counted in
 * characters and not bytes.
 */
#include "main/command_line/similarity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quillpost {
namespace {

constexpr std::array<std::string_view, 3> long_options = {"port", "connection-string", "help"};

TEST(Suggestion, PicksTheMostSimilarLongOption) {
  struct Case {
    const char* typed;
    const char* expected;  // empty: no suggestion
  };
  // By the measure tested below, "host" against "port" scores (2/4 + 2/4 + 1) / 3, about 0.67, and
  // gets no suggestion, while "h" against "help" scores 0.75 and does.
  const Case cases[] = {
      {"prot", "port"},
      {"por", "port"},
      {"Port", "port"},
      {"ports", "port"},
      {"pot", "port"},
      {"conn", "connection-string"},
      {"connection", "connection-string"},
      {"connection_string", "connection-string"},
      {"conection-string", "connection-string"},
      {"hepl", "help"},
      {"h", "help"},
      {"version", ""},
      {"host", ""},
      {"string", ""},
      {"c", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto suggestion = most_similar(c.typed, long_options);
    EXPECT_EQ(suggestion ? std::string(*suggestion) : "", c.expected);
  }
}

TEST(Suggestion, BreaksTiesTowardTheLaterCandidate) {
  // "ab" is equally similar to both; the threshold is passed by both.
  const std::array<std::string_view, 2> candidates = {"abx", "aby"};
  EXPECT_EQ(most_similar("ab", candidates), "aby");
  const std::array<std::string_view, 2> reversed = {"aby", "abx"};
  EXPECT_EQ(most_similar("ab", reversed), "abx");
}

TEST(Similarity, FollowsTheMeasure) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  // Two empty strings count as equal. In the last row the characters share their first byte, so
  // comparing bytes would give about 0.67 and not 0.
  const Case cases[] = {
      {"", "", 1.0},
      {"", "a", 0.0},
      {"a", "a", 1.0},
      {"a", "b", 0.0},
      {"abc", "abc", 1.0},
      {"abc", "xyz", 0.0},
      // m = 4, one transposition: (4/4 + 4/4 + 3/4) / 3
      {"prot", "port", (1.0 + 1.0 + 0.75) / 3.0},
      // m = 1 within reach 1: (1/1 + 1/4 + 1) / 3
      {"h", "help", (1.0 + 0.25 + 1.0) / 3.0},
      // "e" of "\xC3\xA9" compared as one character, not two bytes
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 1.0},
      {"\xC3\xA9", "\xC3\xA8", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_DOUBLE_EQ(similarity(c.a, c.b), c.expected);
  }
}

}  // namespace
}  // namespace quillpost
