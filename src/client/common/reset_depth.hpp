// How much the reset on return must undo of what a connection's statements did.
#pragma once

#include <cstdint>

namespace quillpost::client {

// A set of parts, each a bit: COM_RESET_CONNECTION alone is the empty set; every part names
// something it keeps and that the return must give back as well. Statements add parts
// (operator|); the reset clears them.
enum class ResetDepth : std::uint8_t {
  // COM_RESET_CONNECTION: variables, temporary tables, transactions, locks, prepared
  // statements, character sets.
  Session = 0,
  // The default database chosen by USE, which COM_RESET_CONNECTION keeps.
  Database = 1,
  // The role chosen by SET ROLE, which MariaDB keeps through COM_RESET_CONNECTION and
  // COM_CHANGE_USER alike.
  Role = 2,
  // The role a fresh login starts with, which SET DEFAULT ROLE changes for the account:
  // what the pool learned of it may be stale.
  DefaultRole = 4,
};

constexpr ResetDepth operator|(ResetDepth a, ResetDepth b) {
  return static_cast<ResetDepth>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

// Whether `depth` holds every part of `parts`.
constexpr bool includes(ResetDepth depth, ResetDepth parts) {
  return (static_cast<std::uint8_t>(depth) & static_cast<std::uint8_t>(parts)) ==
         static_cast<std::uint8_t>(parts);
}

}  // namespace quillpost::client
