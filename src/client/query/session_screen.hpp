// Which statement texts may leave behind a session state that COM_RESET_CONNECTION keeps.
#pragma once

#include <string_view>

#include "client/common/reset_depth.hpp"

namespace quillpost::client {

// The parts a reset must give back after this text has run, judged by the words it holds:
//   USE           Database, anywhere (in a statement, a string literal such as
//                 EXECUTE IMMEDIATE 'USE x', a comment such as /*!USE x*/, a quoted name).
//   SET ROLE      Role: ROLE after SET, with white space and comments between, unless an
//                 assignment follows (UPDATE t SET role = 'x' names a column).
//   DEFAULT ROLE  Role and DefaultRole (SET DEFAULT ROLE changes what a fresh login has).
//   CALL          Database and Role: a stored procedure may run USE or SET ROLE through
//                 dynamic SQL, with effects that outlive the CALL. CALL is a reserved word, so
//                 unquoted it can only begin a statement (or be a syntax error): it counts
//                 wherever it stands unquoted, except after '.' or '@' (t.call, @call).
// Outside the statement itself, in a string literal or a comment (which PREPARE, EXECUTE
// IMMEDIATE or the server's version comments may run as a statement), ROLE and CALL count
// anywhere as words. A quoted name (`role`, `call`) counts for neither.
//
// A word is the letters not joined to an identifier: before it no letter, '_' or '$' (a
// digit does not join it, for the version number of /*!50700USE x*/), after it no letter,
// digit, '_' or '$'. Every doubt counts as a match, since a needless deeper reset costs a
// command and a missed one carries the database or role over to the next datagram:
// backslashes inside a word in a literal are skipped ('U\SE x' is USE once the literal is
// read), a joining character escaped by a backslash ('\nUSE x') does not join, bytes above
// 0x7F never join, and a text whose literals end in different places with and without
// backslash escapes ('it\'s' under NO_BACKSLASH_ESCAPES) has ROLE and CALL counted anywhere.
// Text that the server assembles while it runs (CONCAT('U', 'SE x'), adjacent literals, hex
// literals, a statement read from a table) cannot be seen here.
//
// Looks at each byte at most a few times and allocates nothing.
ResetDepth reset_depth_for(std::string_view text);

}  // namespace quillpost::client
