/*
 * Runs SQL texts through reset_depth_for and checks how deep a reset each one calls for. One table
 * holds texts where a keyword must be found, the other holds texts where the same letters are part
 * of a longer identifier. Both go through expect_depths. The screen may ask for too much but must
 * not miss a keyword, so a doubtful text belongs in the first table.
 */
#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "client/query/session_screen.hpp"

namespace quillpost::client {
namespace {

// As the cases use them, Session is for texts without a keyword, Login for USE, and Connection for
// ROLE or CALL. When several keywords occur the deepest result wins, in whichever order they
// stand.
constexpr ResetDepth session = ResetDepth::Session;
constexpr ResetDepth login = ResetDepth::Login;
constexpr ResetDepth connection = ResetDepth::Connection;

struct Case {
  const char* name;
  // A view carries its own length, which lets a case contain a NUL byte.
  std::string_view text;
  ResetDepth depth;
};

void expect_depths(std::span<const Case> cases) {
  // EXPECT lets the loop go on after a mismatch, so one run reports all wrong cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reset_depth_for(c.text), c.depth) << c.text;
  }
}

// Every way the server itself reads USE or ROLE as a keyword must be caught.
TEST(SessionScreen, CatchesEveryKeywordTheServerSees) {
  using namespace std::string_view_literals;
  // The characters next to a word decide. Digits before it do not hide it, as in 50700USE, and
  // neither do bytes above 0x7F. Backslashes are doubled for C++: the escaped newline case really
  // holds a backslash, an n and then USE, so the n must not count as part of the word. Backslashes
  // inside a word are skipped too. The NUL case needs the sv suffix, since a plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"USE alone", "USE other", login},
      {"lower case", "use other", login},
      {"mixed case", "uSe other", login},
      {"the whole text", "USE", login},
      {"quoted name right after", "USE`db`", login},
      {"after a multi-statement", "DO 1;USE other", login},
      {"after a newline", "DO 1;\nUSE other", login},
      {"tab before and after", "\tUSE\tother", login},
      {"newline after", "use\nother", login},
      {"in a literal", "EXECUTE IMMEDIATE 'USE other'", login},
      {"in a double-quoted literal", "EXECUTE IMMEDIATE \"USE other\"", login},
      {"literal with an introducer", "EXECUTE IMMEDIATE _utf8mb4'USE other'", login},
      {"in an executable comment", "/*!USE other*/", login},
      {"after a comment's version number", "/*!50700USE other*/", login},
      {"after a MariaDB comment's version number", "/*M!100100USE other*/", login},
      {"in a plain comment", "DO 1 /* USE other */", login},
      {"in a line comment", "DO 1 -- USE other", login},
      {"after an escaped newline in a literal", "EXECUTE IMMEDIATE 'DO 1;\\nUSE other'", login},
      {"with an escape inside the word", "EXECUTE IMMEDIATE 'U\\SE other'", login},
      {"escapes between every letter", "EXECUTE IMMEDIATE 'R\\\\O\\L\\E'", connection},
      {"followed by an escape", "EXECUTE IMMEDIATE 'USE\\tother'", login},
      {"followed by a byte above 0x7F", "USE\xc2\xa0other", login},
      {"after a byte above 0x7F", "\xc2\xa0USE other", login},
      {"after a NUL byte", "DO 1;\0USE other"sv, login},
      {"SET ROLE", "SET ROLE some_role", connection},
      {"SET ROLE in a prepared text", "PREPARE s FROM 'SET ROLE r'", connection},
      {"ROLE after a comment", "SET/**/ROLE r", connection},
      {"SET ROLE NONE", "set role none", connection},
      {"DEFAULT ROLE", "SET DEFAULT ROLE r", connection},
      {"CALL of a procedure that may USE", "CALL p()", connection},
      {"CALL in a literal", "EXECUTE IMMEDIATE 'call p'", connection},
      {"the deeper of USE and ROLE", "USE a; SET ROLE r", connection},
      {"the deeper of ROLE and USE", "SET ROLE r; USE a", connection},
      // Needless but harmless: the doubt goes to the full reset.
      {"after a user variable's @", "SELECT @use", login},
      {"a USE INDEX hint", "SELECT * FROM t USE INDEX (i)", login},
      {"after an escaped letter", "DO 'x\\use'", login},
  };
  expect_depths(cases);
}

// Identifiers that merely contain the letters keep the cheap reset.
TEST(SessionScreen, PassesIdentifiersThatContainTheLetters) {
  // A letter, underscore or dollar sign on either side makes the word part of an identifier, and
  // so does a digit after it. The text ending in "us" checks that a match begun at the very end is
  // not completed.
  const Case cases[] = {
      {"empty", "", session},
      {"plain insert", "INSERT INTO t VALUES (1)", session},
      {"users", "SELECT * FROM users", session},
      {"because", "DO 'because'", session},
      {"used", "SELECT used FROM t", session},
      {"reuse", "SELECT reuse FROM t", session},
      {"roles", "SELECT roles FROM t", session},
      {"CURRENT_ROLE()", "SELECT CURRENT_ROLE()", session},
      {"role_name", "SELECT role_name FROM t", session},
      {"use_count", "SELECT use_count FROM t", session},
      {"dollar after", "SELECT use$1 FROM t", session},
      {"dollar before", "SELECT a$use FROM t", session},
      {"digit after", "SELECT use2 FROM t", session},
      {"half a word at the end", "SELECT us", session},
      {"letters apart", "SELECT u, s, e FROM t", session},
      {"recall", "SELECT recall FROM t", session},
      {"call_count", "SELECT call_count FROM t", session},
  };
  expect_depths(cases);
}

}  // namespace
}  // namespace quillpost::client
