// Which statement texts may leave behind a session state that COM_RESET_CONNECTION keeps.
#pragma once

#include <string_view>

#include "client/common/reset_depth.hpp"

namespace quillpost::client {

// The reset a connection needs after running this text, judged by the words it holds (any
// case, anywhere: in a statement, a string literal such as EXECUTE IMMEDIATE 'USE x' or
// PREPARE s FROM 'SET ROLE r', or a comment such as /*!USE x*/):
//   USE         Login: COM_RESET_CONNECTION keeps the default database.
//   ROLE, CALL  Connection: the server keeps the role through COM_CHANGE_USER too, and a
//               stored procedure may run USE or SET ROLE through dynamic SQL, with effects
//               that outlive the CALL.
//   none        Session.
//
// A word is the letters not joined to an identifier: before it no letter, '_' or '$' (a
// digit does not join it, for the version number of /*!50700USE x*/), after it no letter,
// digit, '_' or '$'. Every doubt counts as a match, since a needless deeper reset costs round
// trips and a missed one carries the database or role over to the next datagram: backslashes
// inside the word are skipped ('U\SE x' is USE once the literal is read), a joining character
// escaped by a backslash ('\nUSE x') does not join, and bytes above 0x7F never join. Text that
// the server assembles while it runs (CONCAT('U', 'SE x'), adjacent literals, hex literals, a
// statement read from a table) cannot be seen here.
//
// Looks at each byte at most a few times and allocates nothing.
ResetDepth reset_depth_for(std::string_view text);

}  // namespace quillpost::client
