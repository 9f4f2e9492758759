/*
 * Checks the status flags of the pool's first login and warns at most once.
 */
#include "main/autocommit_notice.hpp"

#include "client/packet/ok_packet.hpp"
#include "main/output.hpp"

namespace quillpost {

std::expected<void, OutputFailure> AutocommitNotice::check(const client::ConnectionPool& pool) {
  if (settled_) return {};
  const auto flags = pool.first_login_status_flags();
  if (!flags) return {};
  // Set before the write, so a failed write is returned once and not tried again.
  settled_ = true;
  if (*flags & client::SERVER_STATUS_AUTOCOMMIT) return {};
  return write_line(OutputStream::Stderr, LogPriority::Warning, autocommit_off_text);
}

}  // namespace quillpost
