/*
 * Decodes a server ERR packet into code, SQLSTATE and message, after sorting out progress reports,
 * which share the packet's form.
 */
#include "client/error/err_packet.hpp"

#include "client/common/capability_flags.hpp"
#include "client/common/utf8.hpp"

namespace quillpost::client {

Result<std::optional<MySqlError>> parse_err_packet(ByteView packet, std::uint32_t capabilities) {
  constexpr std::size_t header_and_code = 3;
  constexpr std::size_t with_state = 9;  // header, code, '#', five-byte SQLSTATE
  if (packet.size() < header_and_code) return fail(IoError::from_message(IoMessage::NotEnoughData));
  // The code is little-endian: bytes 0x15 0x04 give 0x0415, or 1045. The header byte is skipped
  // unchecked, so the caller must already have recognised the packet by it.
  const auto code = static_cast<std::uint16_t>(packet[1] | (packet[2] << 8));
  if (code == 0xFFFF && (capabilities & CLIENT_PROGRESS_OBSOLETE)) return std::nullopt;

  MySqlError error;
  error.code = code;
  // Without the '#' marker the message starts right after the code.
  if (packet.size() > header_and_code && packet[3] == '#') {
    if (packet.size() < with_state) return fail(IoError::from_message(IoMessage::NotEnoughData));
    error.state = utf8_lossy(packet.subspan(4, 5));
    error.message = utf8_lossy(packet.subspan(with_state));
  } else {
    error.state = "HY000";
    error.message = utf8_lossy(packet.subspan(header_and_code));
  }
  return error;
}

}  // namespace quillpost::client
