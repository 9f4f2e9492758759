/*
 * Feeds statement texts to reset_depth_for and compares the depth it returns with the one
 * expected. Two tables hold texts that must ask for more than the Session depth, a third holds
 * near misses that must stay at it, and all three go through expect_depths. Together they fix both
 * sides of the screen: where the reading is in doubt the deeper depth is expected, yet ordinary
 * columns and identifiers must not cause one. The last test compares an allocation counter before
 * and after each call instead of looking at the depth.
 */
#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "client/query/session_screen.hpp"
#include "support/allocations/allocation_count.hpp"

namespace quillpost::client {
namespace {

constexpr ResetDepth session = ResetDepth::Session;
// USE counts wherever it stands as a whole word, even as a backquoted name; CALL and ROLE in
// backquotes outside a literal do not.
constexpr ResetDepth database = ResetDepth::Database;
constexpr ResetDepth role = ResetDepth::Role;
// A CALL names a procedure whose body is not in the text, so it has to allow for both a USE and a
// role choice inside it.
constexpr ResetDepth call = ResetDepth::Database | ResetDepth::Role;
// SET DEFAULT ROLE is expected to report the Role flag as well, so a result with DefaultRole alone
// fails.
constexpr ResetDepth default_role = ResetDepth::Role | ResetDepth::DefaultRole;

struct Case {
  const char* name;
  std::string_view text;
  // Flags can be combined with |, as in the row that holds both a USE and a SET ROLE.
  ResetDepth depth;
};

// Takes a span so that tables of different lengths can share it.
void expect_depths(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, so a reset deeper than needed fails just as one too shallow does.
    // EXPECT_EQ lets the remaining rows run after a failure.
    EXPECT_EQ(reset_depth_for(c.text), c.depth) << c.text;
  }
}

// Every way the server itself reads USE as a keyword must be caught.
TEST(SessionScreen, CatchesEveryUse) {
  using namespace std::string_view_literals;
  // The row with a NUL byte needs its sv suffix: built from a plain literal, the view would end at
  // the NUL, leaving "DO 1;" without the USE. The row with escapes between the letters reaches the
  // screen as R\\O\L\E, so a run of backslashes inside a word must be skipped, not just one.
  // Digits touching the front of USE in a version comment do not hide it, although a digit after
  // it does, as use2 shows in the third table.
  const Case cases[] = {
      {"USE alone", "USE other", database},
      {"lower case", "use other", database},
      {"mixed case", "uSe other", database},
      {"the whole text", "USE", database},
      {"quoted name right after", "USE`db`", database},
      {"after a multi-statement", "DO 1;USE other", database},
      {"after a newline", "DO 1;\nUSE other", database},
      {"tab before and after", "\tUSE\tother", database},
      {"newline after", "use\nother", database},
      {"in a literal", "EXECUTE IMMEDIATE 'USE other'", database},
      {"in a double-quoted literal", "EXECUTE IMMEDIATE \"USE other\"", database},
      {"literal with an introducer", "EXECUTE IMMEDIATE _utf8mb4'USE other'", database},
      {"in an executable comment", "/*!USE other*/", database},
      {"after a comment's version number", "/*!50700USE other*/", database},
      {"after a MariaDB comment's version number", "/*M!100100USE other*/", database},
      {"in a plain comment", "DO 1 /* USE other */", database},
      {"in a line comment", "DO 1 -- USE other", database},
      {"after an escaped newline in a literal", "EXECUTE IMMEDIATE 'DO 1;\\nUSE other'", database},
      {"with an escape inside the word", "EXECUTE IMMEDIATE 'U\\SE other'", database},
      {"escapes between every letter", "EXECUTE IMMEDIATE 'R\\\\O\\L\\E'", role},
      {"followed by an escape", "EXECUTE IMMEDIATE 'USE\\tother'", database},
      {"followed by a byte above 0x7F", "USE\xc2\xa0other", database},
      {"after a byte above 0x7F", "\xc2\xa0USE other", database},
      {"after a NUL byte", "DO 1;\0USE other"sv, database},
      {"a quoted name", "SELECT `use` FROM t", database},
      {"the deeper of USE and ROLE", "USE a; SET ROLE r", database | role},
      {"the deeper of ROLE and USE", "SET ROLE r; USE a", database | role},
      // Needless but harmless: the doubt goes to the deeper reset.
      {"after a user variable's @", "SELECT @use", database},
      {"a USE INDEX hint", "SELECT * FROM t USE INDEX (i)", database},
      {"after an escaped letter", "DO 'x\\use'", database},
  };
  expect_depths(cases);
}

// Every place where ROLE can choose a role, or CALL run a procedure, must be caught: in the
// statement, and as a word in any literal or comment the server may run.
TEST(SessionScreen, CatchesEveryRoleChoiceAndCall) {
  // In the last row the quote after the backslash may be escaped, and then no other closes the
  // literal: it runs to the end of the text, and CALL must still be found in it.
  const Case cases[] = {
      {"SET ROLE", "SET ROLE some_role", role},
      {"SET ROLE NONE", "set role none", role},
      {"a quoted role name", "SET ROLE `r`", role},
      {"a role name as a literal", "SET ROLE 'r'", role},
      {"comment between", "SET/**/ROLE r", role},
      {"comments and white space between", "SET /* a */\n\t-- b\n ROLE r", role},
      {"a version comment around ROLE", "SET /*!ROLE*/ r", role},
      {"SET ROLE at the text's end", "SET ROLE", role},
      {"after a multi-statement", "DO 1; SET ROLE r", role},
      {"SET STATEMENT ... FOR SET ROLE", "SET STATEMENT max_statement_time=1 FOR SET ROLE r", role},
      {"in a prepared text", "PREPARE s FROM 'SET ROLE r'", role},
      {"in EXECUTE IMMEDIATE", "EXECUTE IMMEDIATE \"SET ROLE r\"", role},
      {"anywhere in a literal", "SET @q = 'x role y'", role},
      {"in a plain comment", "DO 1 /* role */", role},
      {"in a line comment", "DO 1 # role", role},
      {"SET DEFAULT ROLE", "SET DEFAULT ROLE r FOR u", default_role},
      {"SET DEFAULT ROLE NONE", "set default role none", default_role},
      {"DEFAULT ROLE in a literal", "EXECUTE IMMEDIATE 'SET DEFAULT ROLE r'", default_role},
      {"CALL", "CALL p()", call},
      {"CALL without parentheses", "call p", call},
      {"CALL after a multi-statement", "DO 1;CALL p()", call},
      {"CALL in a compound statement", "BEGIN NOT ATOMIC IF 1 THEN CALL p(); END IF; END", call},
      {"CALL after a label", "l: LOOP CALL p(); LEAVE l; END LOOP", call},
      {"CALL in a handler", "BEGIN NOT ATOMIC DECLARE EXIT HANDLER FOR 1062 CALL p(); END", call},
      {"CALL in a version comment", "/*!CALL p()*/", call},
      {"CALL after a comment's version number", "/*M!100100CALL p()*/", call},
      {"CALL in a literal", "EXECUTE IMMEDIATE 'call p'", call},
      {"CALL as a word in a literal", "INSERT INTO t VALUES ('call me')", call},
      {"a schema-qualified procedure", "CALL app.p()", call},
      {"ROLE and CALL", "SET ROLE r; CALL p()", call},
      // Under NO_BACKSLASH_ESCAPES the literal ends at \' and ROLE is outside it.
      {"literals that end in doubt", "SELECT 'a\\', role FROM t -- '", role},
      {"literals that end in doubt, double quotes", "SELECT \"a\\\", call FROM t", call},
  };
  expect_depths(cases);
}

// Identifiers that merely contain the letters keep the cheap reset.
TEST(SessionScreen, PassesIdentifiersThatContainTheLetters) {
  // Letters, digits, underscore and dollar next to a word make it part of a longer identifier.
  // Following SET is not enough for ROLE to count: in "SET role = 'x'" the equals sign makes it a
  // column, also with a comment in between. In "SET @a = 1; SELECT role" the earlier SET has no
  // bearing on it. A literal with an escaped quote stays at Session as long as it holds none of
  // the words.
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
      {"a role column", "INSERT INTO users (name, role) VALUES ('a', 'admin')", session},
      {"a role column in WHERE", "SELECT name FROM users WHERE role = 'x'", session},
      {"a role alias", "SELECT 1 AS role", session},
      {"a role column set by UPDATE", "UPDATE users SET role = 'x' WHERE id = 1", session},
      {"a role column set with a comment", "UPDATE users SET role/**/= 'x'", session},
      {"a role column set after another", "UPDATE users SET name = 'a', role = 'b'", session},
      {"role as a value selected", "INSERT INTO t (v) SELECT 'x' AS role", session},
      {"a quoted call name", "SELECT `call` FROM t", session},
      {"a quoted role name", "SELECT `role` FROM t", session},
      {"a qualified call column", "SELECT t.call FROM t", session},
      {"a user variable", "SET @role = 1, @call = 2", session},
      {"ROLE after SET's value", "SET @a = 1; SELECT role FROM t", session},
      {"a literal with other words", "INSERT INTO t VALUES ('it''s a roller')", session},
      {"an escaped quote without the words", "INSERT INTO t VALUES ('it\\'s')", session},
  };
  expect_depths(cases);
}

// Every datagram passes the screen: it must cost no allocation.
TEST(SessionScreen, AllocatesNothing) {
  // The texts mix escapes, a version comment, a line comment, quoted names and several words in
  // one statement, so that the less common paths of the screen are measured too.
  const std::string_view texts[] = {
      "INSERT INTO users (name, role) VALUES ('a', 'it\\'s')",
      "BEGIN NOT ATOMIC /*!CALL p()*/; EXECUTE IMMEDIATE 'SET DEFAULT ROLE r'; END -- role",
      "UPDATE t SET role = `call` WHERE x = \"use\"",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    // Read after SCOPED_TRACE, which builds a message and may allocate; read any earlier, the
    // count would charge that to the screen.
    const std::size_t before = test::allocation_count();
    (void)reset_depth_for(text);
    EXPECT_EQ(test::allocation_count(), before);
  }
}

}  // namespace
}  // namespace quillpost::client
