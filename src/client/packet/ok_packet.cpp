#include "client/packet/ok_packet.hpp"

#include "client/common/capability_flags.hpp"

namespace quillpost::client {

namespace {

constexpr std::uint8_t ok_header = 0x00;
constexpr std::uint8_t eof_header = 0xFE;
constexpr std::size_t eof_packet_length = 5;  // header, warnings, status flags

std::unexpected<ClientError> not_enough_data() {
  return fail(IoError::from_message(IoMessage::NotEnoughData));
}

}  // namespace

std::uint16_t unknown_status_bits(const std::optional<ServerVersion>& mariadb_version) {
  return mariadb_version ? STATUS_FLAGS_UNKNOWN_BITS_MARIADB : STATUS_FLAGS_UNKNOWN_BITS_MYSQL;
}

Result<std::uint16_t> check_status_flags(std::uint16_t raw, std::uint16_t unknown_bits) {
  if (raw & unknown_bits) return fail(IoError::unknown_status_flags(raw));
  return raw;
}

Result<OkPacket> parse_ok_packet(ByteView packet, std::uint32_t capabilities,
                                 std::uint16_t unknown_status_bits) {
  ByteReader reader(packet);
  auto header = reader.read_u8();
  if (!header) return not_enough_data();
  if (*header != ok_header) return fail(IoError::from_message(IoMessage::InvalidOkPacketHeader));

  OkPacket ok;
  auto affected_rows = reader.read_lenenc_int();
  if (!affected_rows) return not_enough_data();
  auto last_insert_id = reader.read_lenenc_int();
  if (!last_insert_id) return not_enough_data();
  auto status_flags = reader.read_u16();
  if (!status_flags) return not_enough_data();
  auto warnings = reader.read_u16();
  if (!warnings) return not_enough_data();
  ok.affected_rows = *affected_rows;
  ok.last_insert_id = *last_insert_id;
  ok.status_flags = *status_flags;
  ok.warnings = *warnings;

  if (capabilities & CLIENT_SESSION_TRACK) {
    if (!reader.empty()) {
      auto info = reader.read_lenenc_bytes();
      if (!info) return not_enough_data();
      ok.info = *info;
      if ((ok.status_flags & SERVER_SESSION_STATE_CHANGED) && !reader.empty()) {
        auto session_state = reader.read_lenenc_bytes();
        if (!session_state) return not_enough_data();
        ok.session_state = *session_state;
      }
    }
  } else if (!reader.empty() && reader.peek() != 0) {
    // Servers write the info text with a length in front; a lone zero byte means none.
    auto info = reader.read_lenenc_bytes();
    if (!info) return not_enough_data();
    ok.info = *info;
  }

  // The flags are judged once the packet has been read to the end, so a short packet
  // reports its shortness whatever its flags say.
  if (auto checked = check_status_flags(ok.status_flags, unknown_status_bits); !checked)
    return fail(checked.error());
  return ok;
}

Result<EofPacket> parse_eof_packet(ByteView packet, std::uint16_t unknown_status_bits) {
  if (packet.size() < eof_packet_length) return not_enough_data();
  ByteReader reader(packet);
  // Callers only hand over packets that start with 0xFE (is_end_marker); EOF is the old
  // form of the OK packet, so a wrong header is reported as one.
  if (reader.read_u8() != eof_header)
    return fail(IoError::from_message(IoMessage::InvalidOkPacketHeader));
  EofPacket eof;
  eof.warnings = *reader.read_u16();
  eof.status_flags = *reader.read_u16();
  if (auto checked = check_status_flags(eof.status_flags, unknown_status_bits); !checked)
    return fail(checked.error());
  return eof;
}

}  // namespace quillpost::client
