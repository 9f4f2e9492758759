// How much the reset on return must undo of what a connection's statements did.
#pragma once

#include <cstdint>

namespace quillpost::client {

// Ordered: each depth undoes what the ones before it undo, and more.
enum class ResetDepth : std::uint8_t {
  // COM_RESET_CONNECTION: variables, temporary tables, transactions, locks, prepared
  // statements, character sets.
  Session,
  // COM_CHANGE_USER: also the default database chosen by USE, which COM_RESET_CONNECTION
  // keeps.
  Login,
  // A new connection: also the role chosen by SET ROLE, which MariaDB keeps through both
  // commands.
  Connection,
};

}  // namespace quillpost::client
