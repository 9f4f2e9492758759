// OK and EOF packets. The first byte picks the capability flags (bit 0) and the server's
// kind (bit 1: MariaDB, which may set SERVER_STATUS_ANSI_QUOTES); a parsed OK packet is
// written back and must parse to the same fields.
#include <cstdint>
#include <cstdlib>

#include "client/common/capability_flags.hpp"
#include "client/packet/ok_packet.hpp"

using namespace quillpost::client;

namespace {

// Writes the fields in the order parse_ok_packet has to read them, so a change to that layout
// needs the same change here.
Bytes serialize(const OkPacket& ok, std::uint32_t capabilities) {
  Bytes out{0x00};
  append_lenenc_int(out, ok.affected_rows);
  append_lenenc_int(out, ok.last_insert_id);
  append_le(out, ok.status_flags, 2);
  append_le(out, ok.warnings, 2);
  if (capabilities & CLIENT_SESSION_TRACK) {
    // Written even when empty: a zero length must hold the place of info, so that a session state
    // after it is not taken for info.
    append_lenenc_bytes(out, ok.info);
    if (ok.status_flags & SERVER_SESSION_STATE_CHANGED) append_lenenc_bytes(out, ok.session_state);
  } else if (!ok.info.empty()) {
    append_lenenc_bytes(out, ok.info);
  }
  return out;
}

// The sizes are compared first because this form of std::equal takes no end for b and would read
// past a shorter one.
bool same_view(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t capabilities = (data[0] & 1) ? CLIENT_SESSION_TRACK : 0;
  const std::uint16_t unknown_bits =
      (data[0] & 2) ? STATUS_FLAGS_UNKNOWN_BITS_MARIADB : STATUS_FLAGS_UNKNOWN_BITS_MYSQL;
  const ByteView packet(data + 1, size - 1);

  if (auto ok = parse_ok_packet(packet, capabilities, unknown_bits)) {
    if (ok->status_flags & unknown_bits) std::abort();
    const Bytes again = serialize(*ok, capabilities);
    auto reparsed = parse_ok_packet(again, capabilities, unknown_bits);
    // Fields are compared rather than bytes: read_lenenc_int takes 5 from FC 05 00, but
    // append_lenenc_int writes it as 05, so packets with equal fields may differ in length.
    if (!reparsed || reparsed->affected_rows != ok->affected_rows ||
        reparsed->last_insert_id != ok->last_insert_id ||
        reparsed->status_flags != ok->status_flags || reparsed->warnings != ok->warnings ||
        !same_view(reparsed->info, ok->info) ||
        !same_view(reparsed->session_state, ok->session_state))
      std::abort();
  }

  // The same bytes are tried as EOF whatever the OK parse gave. An accepted packet needs 5 bytes:
  // the header, two of warnings and two of status.
  if (auto eof = parse_eof_packet(packet, unknown_bits)) {
    if (packet.size() < 5 || (eof->status_flags & unknown_bits)) std::abort();
  }
  return 0;
}
