/*
 * Builds the scripts a fake MySQL server plays and connects the client under test to it. A test
 * usually starts from logged_in, appends the packets of a reply, starts a server on the script and
 * gets its client through connect_logged_in, or through log_in where the login may fail.
 * failures_before_each_send turns one finished script into many that break off at its packets,
 * each with the error the client should give. parse_response goes the other way and takes apart
 * the login packet that the client sent.
 */
#include "scripted_connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "client/transport/packet_stream.hpp"

namespace quillpost::test {

using client::ByteReader;
using client::Ipv4Address;
using client::PacketStream;

Bytes default_nonce() {
  return GreetingFields{}.nonce;
}

ConnectionOptions tcp_options(const ScriptedServer& server) {
  ConnectionOptions options;
  options.host = Ipv4Address{{127, 0, 0, 1}};
  options.port = server.port();
  options.user = std::string(scripted_user);
  options.password = std::string(scripted_password);
  options.prefer_socket = false;
  return options;
}

// Host, port, credentials and prefer_socket = false stay as tcp_options sets them; only the socket
// path is added.
ConnectionOptions unix_options(const ScriptedServer& server) {
  ConnectionOptions options = tcp_options(server);
  options.socket = server.socket_path();
  return options;
}

std::string scratch_socket_path(std::string_view name) {
  // The process id keeps test processes running side by side apart; within one process the name
  // must be unique. Keep it short, as the system limits socket paths to roughly 100 bytes.
  return "/tmp/qp-conn-" + std::to_string(::getpid()) + "-" + std::string(name) + ".sock";
}

std::string LoginAttempt::text() const {
  return error_text(result);
}

LoginAttempt log_in(const ConnectionOptions& options) {
  auto stream = PacketStream::open(options);
  // When the stream cannot be opened there is no connection at all, whereas a failed login leaves
  // one in place. Check `result` before using `connection`.
  if (!stream) return {std::nullopt, client::fail(std::move(stream.error()))};
  LoginAttempt attempt{ServerConnection(options, std::move(*stream)), {}};
  attempt.result = attempt.connection->login();
  return attempt;
}

std::optional<ServerConnection> connect_logged_in(const ScriptedServer& server) {
  LoginAttempt attempt = log_in(tcp_options(server));
  // EXPECT_EQ, because ASSERT_EQ cannot be used in a function that returns a value; callers must
  // test the optional themselves.
  EXPECT_EQ(attempt.text(), "");
  if (!attempt.result) return std::nullopt;
  return std::move(attempt.connection);
}

Script logged_in(const GreetingFields& fields) {
  // Three steps, numbered 0 to 2 in one exchange; the client's answer is accepted whatever it
  // contains. Tests that count script steps rely on there being three.
  return Script().send_packet(0, greeting(fields)).expect_packet().send_packet(2, ok_packet());
}

Script& append_result_set(Script& script, std::uint8_t& seq,
                          const std::vector<ColumnFields>& columns, const std::vector<Row>& rows,
                          std::uint16_t final_status) {
  // `seq` is left at the number after the last packet, so that a further result can follow; past
  // 255 it wraps to 0, as the protocol wants. `final_status` goes only into the closing EOF.
  script.send_packet(seq++, column_count_packet(columns.size()));
  for (const auto& column : columns) script.send_packet(seq++, column_definition(column));
  script.send_packet(seq++, eof_packet());
  for (const auto& row : rows) script.send_packet(seq++, text_row(row));
  return script.send_packet(seq++, eof_packet(final_status));
}

Script& append_single_column(Script& script, const std::vector<Row>& rows) {
  std::uint8_t seq = 1;
  return append_result_set(script, seq, {ColumnFields{.name = "@@value"}}, rows);
}

std::vector<PeerFailure> failures_before_each_send(const Script& script) {
  constexpr std::size_t header_bytes_before_close = 2;
  const std::string disconnected = "IoError { server disconnected }";
  const std::string cut_short = "CodecError { IO error: `bytes remaining on stream' }";
  const std::string reset =
      "CodecError { IO error: `" + client::system_error_text(ECONNRESET) + "' }";
  std::vector<PeerFailure> out;
  const auto& steps = script.steps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind != Script::Step::Kind::SendPacket) continue;
    const std::string at = std::to_string(i);
    Bytes header;
    // A full header is three length bytes and the sequence number. Cut to two it keeps only the
    // low length bytes: a payload of 5 gives 05 00.
    client::append_le(header, steps[i].payload.size(), 3);
    header.push_back(steps[i].seq);
    header.resize(header_bytes_before_close);
    out.push_back({"closes before step " + at, i, script.first(i).close(), disconnected});
    out.push_back(
        {"closes 2 bytes into step " + at, i, script.first(i).send_raw(header).close(), cut_short});
    // A reset throws away what the client has not read yet, so it goes only where the
    // client has read everything sent before: right after it was heard from.
    const bool client_spoke_last = i == 0 ||
                                   steps[i - 1].kind == Script::Step::Kind::ExpectPacket ||
                                   steps[i - 1].kind == Script::Step::Kind::ExpectRaw;
    if (client_spoke_last)
      out.push_back({"resets before step " + at, i, script.first(i).close_with_reset(), reset});
  }
  return out;
}

std::optional<ParsedResponse> parse_response(ByteView packet) {
  constexpr std::size_t filler_length = 23;
  constexpr std::uint32_t connect_with_db = 0x8;
  ByteReader reader(packet);
  ParsedResponse out;
  auto flags = reader.read_u32();
  auto max_packet = reader.read_u32();
  auto collation = reader.read_u8();
  auto filler = reader.read_bytes(filler_length);
  if (!flags || !max_packet || !collation || !filler) return std::nullopt;
  out.flags = *flags;
  out.max_packet_size = *max_packet;
  out.collation = *collation;
  out.filler_zero = std::all_of(filler->begin(), filler->end(), [](auto b) { return b == 0; });

  auto user = reader.read_null_terminated();
  auto auth_length = reader.read_u8();
  if (!user || !auth_length) return std::nullopt;
  auto auth_data = reader.read_bytes(*auth_length);
  if (!auth_data) return std::nullopt;
  out.user = std::string(client::as_text(*user));
  out.auth_data.assign(auth_data->begin(), auth_data->end());
  // The database name is present only if its flag is set; reading it regardless would take the
  // plugin name for it.
  if (out.flags & connect_with_db) {
    auto db = reader.read_null_terminated();
    if (!db) return std::nullopt;
    out.db_name = std::string(client::as_text(*db));
  }
  auto plugin = reader.read_null_terminated();
  auto attributes_length = reader.read_lenenc_int();
  if (!plugin || !attributes_length) return std::nullopt;
  out.plugin_name = std::string(client::as_text(*plugin));
  auto attributes = reader.read_bytes(*attributes_length);
  if (!attributes) return std::nullopt;
  // A reader of its own confines the pairs to the announced length.
  ByteReader pairs(*attributes);
  while (!pairs.empty()) {
    auto key = pairs.read_lenenc_bytes();
    auto value = pairs.read_lenenc_bytes();
    if (!key || !value) return std::nullopt;
    out.attributes[std::string(client::as_text(*key))] = std::string(client::as_text(*value));
    // Counts pairs, not keys: a repeated key overwrites its entry above but still raises the
    // count.
    ++out.attribute_count;
  }
  // Bytes left over do not make the parse fail; they only turn this false, for the test to check.
  out.consumed_exactly = reader.empty();
  return out;
}

}  // namespace quillpost::test
