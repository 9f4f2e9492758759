// The line that warns, once, that the server starts its sessions with autocommit off.
#pragma once

#include <expected>
#include <string_view>

#include "client/pool/connection_pool.hpp"
#include "main/exit_report/process_output.hpp"

namespace quillpost {

// With autocommit off every datagram runs inside a transaction that only its own text can
// commit: the reset on return rolls back the rest, in silence unless this line says so.
inline constexpr std::string_view autocommit_off_text =
    "the server starts sessions with autocommit=0: each datagram runs in a transaction, and "
    "writes it does not COMMIT itself are rolled back when its connection is reset";

class AutocommitNotice {
 public:
  // Writes the line when the pool's first connection logged in with autocommit off. Once a
  // first login has been seen, later calls do nothing; before it (pool_min=0) they wait for
  // one, so the line comes when the first connection opens.
  std::expected<void, OutputFailure> check(const client::ConnectionPool& pool);

 private:
  bool settled_ = false;
};

}  // namespace quillpost
