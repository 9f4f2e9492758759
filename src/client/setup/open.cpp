// Turning a login into a connection ready for queries: the packet size limit, and the
// move onto the server's own Unix-domain socket when the server is on this machine.
#include "client/common/utf8.hpp"
#include "client/packet/server_connection.hpp"
#include "client/query/query_reply.hpp"
#include "client/setup/max_allowed_packet.hpp"
#include "client/transport/stream_candidates.hpp"

namespace quillpost::client {

namespace {

// Connects and logs in, trying the candidates in order. A server that goes away before the
// login completes fails only its candidate, as a failed connect does: the next is tried, and
// the address is remembered as failed. A server that answers (its ERR packet: access denied,
// too many connections) ends it, since the other nodes behind the name would most likely
// answer the same; it is alive, so its address keeps its place.
Result<ServerConnection> log_in(const ConnectionOptions& options, AddressMemory& failed_addresses,
                                const std::shared_ptr<const TlsContext>& tls) {
  auto candidates = StreamCandidates::resolve(options, failed_addresses);
  if (!candidates) return fail(std::move(candidates.error()));
  while (true) {
    auto stream = candidates->next();
    if (!stream) return fail(std::move(stream.error()));
    ServerConnection connection(options, std::move(*stream), tls);
    auto logged_in = connection.login();
    if (logged_in) return connection;
    connection.quit();
    const bool server_went_away = went_away(logged_in.error());
    if (server_went_away) failed_addresses.remember(connection.stream());
    if (!candidates->remaining() || !server_went_away) return fail(std::move(logged_in.error()));
  }
}

// Connect, log in and learn max_allowed_packet; whatever was opened is closed on failure.
Result<ServerConnection> open_ready(const ConnectionOptions& options,
                                    AddressMemory& failed_addresses,
                                    const std::shared_ptr<const TlsContext>& tls) {
  auto logged_in = log_in(options, failed_addresses, tls);
  if (!logged_in) return logged_in;
  ServerConnection& connection = *logged_in;

  auto close_with = [&](ClientError error) -> Result<ServerConnection> {
    connection.quit();
    return fail(std::move(error));
  };
  auto value = connection.read_system_variable("max_allowed_packet");
  if (!value) return close_with(std::move(value.error()));
  auto size = *value ? parse_max_allowed_packet(**value) : std::nullopt;
  if (!size) return close_with(DriverError::setup_failed());
  connection.stream().set_max_packet_size(*size);
  return logged_in;
}

}  // namespace

Result<ServerConnection> ServerConnection::open(const ConnectionOptions& options) {
  AddressMemory failed_addresses;
  return open(options, failed_addresses);
}

Result<ServerConnection> ServerConnection::open(const ConnectionOptions& options,
                                                AddressMemory& failed_addresses,
                                                std::shared_ptr<const TlsContext> tls) {
  if (!tls) {
    auto context = TlsContext::create_if_needed(options);
    if (!context) return fail(std::move(context.error()));
    tls = std::move(*context);
  }
  auto first = open_ready(options, failed_addresses, tls);
  if (!first) return first;
  if (!options.prefer_socket || !is_loopback(options.host)) return first;

  auto path = first->read_system_variable("socket");
  if (!path) {
    first->quit();
    return fail(std::move(path.error()));
  }
  if (!*path || (*path)->empty() || options.socket) return first;

  ConnectionOptions via_socket = options;
  via_socket.socket = std::move(**path);
  // The server's own socket runs without TLS, which it counts as secure transport.
  auto second = open_ready(via_socket, failed_addresses, nullptr);
  // The server's socket is only a faster path; when it cannot be used the TCP
  // connection serves as it is.
  if (!second) return first;
  first->quit();
  return second;
}

Result<std::optional<std::string>> ServerConnection::read_system_variable(std::string_view name) {
  std::string text = "SELECT @@";
  text.append(name);
  auto reply = query(text);
  if (!reply) return fail(std::move(reply.error()));
  auto row = reply->next_row();
  if (!row) return fail(std::move(row.error()));

  // A NULL, a value that is not text, or a row that is not one column counts as absent.
  std::optional<std::string> value;
  if (*row && (*row)->size() == 1 && (**row)[0] && is_valid_utf8(*(**row)[0])) {
    value = std::string(as_text(*(**row)[0]));
  }
  reply->drain();
  return value;
}

}  // namespace quillpost::client
