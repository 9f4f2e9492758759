// Shared pieces of the scripted connection tests: options that point the client at a
// scripted peer, the login and result-set steps every exchange starts with, and a reader
// for what the client wrote in its HandshakeResponse41.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/client_error.hpp"
#include "client/options/connection_options.hpp"
#include "client/packet/server_connection.hpp"
#include "support/scripted_server.hpp"
#include "support/server_packets.hpp"

namespace quillpost::test {

using client::ConnectionOptions;
using client::Result;
using client::ServerConnection;

inline constexpr std::string_view scripted_user = "u";
inline constexpr std::string_view scripted_password = "pw";

// The default greeting's nonce, as the client keeps it (20 bytes).
Bytes default_nonce();

// 127.0.0.1 and the server's port, user "u", password "pw", no database, no loopback switch.
ConnectionOptions tcp_options(const ScriptedServer& server);
// The same through the server's Unix-domain socket.
ConnectionOptions unix_options(const ScriptedServer& server);

// A socket path of this test process under /tmp, distinct per name.
std::string scratch_socket_path(std::string_view name);

// A stream opened for the options and a login run on it. The connection is kept when the
// login fails, so that a test decides when it closes.
struct LoginAttempt {
  std::optional<ServerConnection> connection;
  Result<void> result;
  // "" on success, else the error's text.
  std::string text() const;
};
LoginAttempt log_in(const ConnectionOptions& options);

// A connection logged in through the default exchange of logged_in(); nullopt (and a test
// failure) when the login fails.
std::optional<ServerConnection> connect_logged_in(const ScriptedServer& server);

// "" for a success, else the error's text.
template <typename T>
std::string error_text(const Result<T>& result) {
  return result ? std::string() : result.error().text();
}

// Greeting, the client's response (recorded, not compared) and the server's OK: the start
// of every exchange after the login. The response carries sequence number 1, the OK 2.
Script logged_in(const GreetingFields& fields = {});

// One row of a text result: NULL or a value per column.
using Row = std::vector<std::optional<std::string>>;

// Appends a result set as the server sends it from sequence number `seq` on: the column
// count, one definition per column, EOF, the rows and the final EOF with `final_status`.
// `seq` ends one past the last packet.
Script& append_result_set(Script& script, std::uint8_t& seq,
                          const std::vector<ColumnFields>& columns, const std::vector<Row>& rows,
                          std::uint16_t final_status = status_autocommit);

// The server's whole answer to a "SELECT @@..." of one column: no row when `rows` is empty.
Script& append_single_column(Script& script, const std::vector<Row>& rows);

// The peer failing while the client waits for its step `step`, a packet the server sends.
struct PeerFailure {
  std::string name;      // "closes before step 2", "closes 2 bytes into step 2", ...
  std::size_t step = 0;  // the step that never arrives whole
  Script script;         // the steps before it, then the failure
  std::string error;     // the text of a read that meets this failure
};
// For every packet the script sends, failures in its place: a close, a close after two bytes
// of its header, and (where the client has read everything before) a reset. A failure is put
// only where the client is reading, so the error it meets does not depend on timing.
std::vector<PeerFailure> failures_before_each_send(const Script& script);

// The fields of a HandshakeResponse41 as the client wrote them, read independently of the
// client's own builder.
struct ParsedResponse {
  std::uint32_t flags = 0;
  std::uint32_t max_packet_size = 0;
  std::uint8_t collation = 0;
  bool filler_zero = false;
  std::string user;
  Bytes auth_data;
  std::optional<std::string> db_name;
  std::string plugin_name;
  std::map<std::string, std::string> attributes;
  std::size_t attribute_count = 0;
  bool consumed_exactly = false;  // nothing left after the attributes
};
// nullopt when the bytes do not hold the fields in order.
std::optional<ParsedResponse> parse_response(ByteView packet);

}  // namespace quillpost::test
