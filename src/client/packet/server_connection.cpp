#include "client/packet/server_connection.hpp"

#include "client/common/command_bytes.hpp"
#include "client/error/err_packet.hpp"

namespace quillpost::client {

ServerConnection::ServerConnection(ConnectionOptions options, PacketStream stream,
                                   std::shared_ptr<const TlsContext> tls)
    : options_(std::move(options)),
      stream_(std::move(stream)),
      tls_context_(std::move(tls)),
      reset_on_return_(options_.reset_connection) {}

Result<void> ServerConnection::send_command(std::uint8_t command, ByteView payload) {
  stream_.reset_sequence();
  const std::uint8_t head[] = {command};
  return stream_.send(head, payload);
}

Result<void> ServerConnection::queue_command(std::uint8_t command, ByteView payload) {
  stream_.reset_sequence();
  const std::uint8_t head[] = {command};
  return stream_.queue(head, payload);
}

Result<void> ServerConnection::send_packet(ByteView payload) {
  return stream_.send(payload);
}

Result<ByteView> ServerConnection::receive_packet() {
  constexpr std::uint8_t err_header = 0xFF;
  for (;;) {
    auto packet = stream_.receive();
    if (!packet) {
      status_flags_ = 0;
      return fail(std::move(packet.error()));
    }
    // The size test comes first because an empty packet has no header byte; it is returned for the
    // caller to judge.
    if (packet->empty() || (*packet)[0] != err_header) return *packet;

    auto record = parse_err_packet(*packet, capabilities_);
    if (record && !record->has_value()) continue;  // a progress report, not an error
    status_flags_ = 0;
    if (!record) return fail(std::move(record.error()));
    return fail(std::move(**record));
  }
}

Result<OkPacket> ServerConnection::receive_ok(ByteView payload) {
  auto ok = parse_ok_packet(payload, capabilities_, unknown_status_bits(mariadb_version_));
  // A packet that fails to parse leaves the earlier flags in place, unlike a failed
  // receive_packet, which clears them.
  if (ok) status_flags_ = ok->status_flags;
  return ok;
}

Result<EofPacket> ServerConnection::receive_eof(ByteView payload) {
  auto eof = parse_eof_packet(payload, unknown_status_bits(mariadb_version_));
  if (eof) status_flags_ = eof->status_flags;
  return eof;
}

void ServerConnection::mark_broken() {
  stream_.mark_broken();
  status_flags_ &= ~SERVER_MORE_RESULTS_EXISTS;
}

void ServerConnection::quit() {
  if (!stream_.is_open()) return;
  // No reply is awaited and nothing can be done about a failure: the socket closes anyway.
  // Behind commands the socket has not taken yet, the goodbye could wait for a server that
  // reads nothing more; closing says it as well.
  if (stream_.unsent() == 0) (void)send_command(COM_QUIT, {});
  stream_.close();
}

}  // namespace quillpost::client
