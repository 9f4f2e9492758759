// One connection to the server, from its login to its end.
//
// The class holds the connection's state and its plain packet layer. Each exchange built on
// that layer is defined beside the codecs it uses, in a source that includes only headers of
// its own layer or a lower one:
//   packet/server_connection.cpp   the constructor, send_command, queue_command, send_packet,
//                                  receive_packet,
//                                  receive_ok, receive_eof, mark_broken, quit
//   handshake/login.cpp            login, change_user
//   handshake/authentication.cpp   continue_authentication and its steps (private)
//   query/query.cpp                query, send_query, read_query_reply, queue_query,
//                                  read_earlier_query_reply
//   setup/open.cpp                 open, read_system_variable
// The pool's own commands (COM_PING, COM_RESET_CONNECTION) need nothing private: they are
// functions over the public interface, in pool/commands.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/auth_plugin.hpp"
#include "client/common/bytes.hpp"
#include "client/common/reset_depth.hpp"
#include "client/common/server_version.hpp"
#include "client/error/client_error.hpp"
#include "client/options/connection_options.hpp"
#include "client/packet/ok_packet.hpp"
#include "client/transport/address_memory.hpp"
#include "client/transport/packet_stream.hpp"

namespace quillpost::client {

class QueryReply;
struct HandshakeResponse;

// What the query code keeps on the connection from one reply to the next (the column
// definitions, the row being read), so that reading results allocates nothing once it has
// grown to the widest result seen. Only the query code knows what it holds: it creates it at
// the connection's first query and supplies the function that frees it.
struct ReplyScratch;
using ReplyScratchHolder = std::unique_ptr<ReplyScratch, void (*)(ReplyScratch*)>;

class ServerConnection {
 public:
  // Connect, log in and set up a connection ready for queries. The addresses that
  // `failed_addresses` holds as failed lately are tried last, and each whose server fails
  // this connection before its login completes is added to them.
  // `tls` is the pool's TLS context; without one, a connection whose ssl_mode asks for TLS
  // reads its files itself.
  static Result<ServerConnection> open(const ConnectionOptions& options,
                                       AddressMemory& failed_addresses,
                                       std::shared_ptr<const TlsContext> tls = nullptr);
  // The same with no failures known from earlier connections.
  static Result<ServerConnection> open(const ConnectionOptions& options);

  // A connection over a fresh stream, before login (the login and its tests start here).
  ServerConnection(ConnectionOptions options, PacketStream stream,
                   std::shared_ptr<const TlsContext> tls = nullptr);
  ServerConnection(ServerConnection&&) noexcept = default;
  ServerConnection& operator=(ServerConnection&&) noexcept = default;
  ~ServerConnection() = default;

  // --- plain packet layer ---
  // Resets the sequence number and sends the command byte followed by the payload.
  Result<void> send_command(std::uint8_t command, ByteView payload);
  // The same, queued behind the commands written before it whose replies are not read yet
  // (PacketStream::queue): written by the stream's flush or by the reads that follow.
  Result<void> queue_command(std::uint8_t command, ByteView payload);
  // Sends one more packet within the current command (authentication data, the empty
  // LOCAL INFILE reply), continuing the sequence number.
  Result<void> send_packet(ByteView payload);
  // Reads one logical packet; an ERR packet becomes a MySqlError. The view stays valid
  // until the next read on this connection. Clears the status flags on any failure.
  Result<ByteView> receive_packet();
  // Parses an OK packet and stores its status flags.
  Result<OkPacket> receive_ok(ByteView payload);
  // Parses an EOF packet and stores its status flags.
  Result<EofPacket> receive_eof(ByteView payload);
  // A reply that stopped parsing leaves the stream out of step with the commands: the stream
  // is marked broken, so that the connection is not lent again, and the flag that announced
  // a further result is dropped, so that nothing waits for one.
  void mark_broken();
  // COM_QUIT without waiting for a reply when the stream is open, then close the socket.
  void quit();

  // --- login ---
  // Reads the greeting, answers it with HandshakeResponse41 and authenticates.
  Result<void> login();
  // COM_CHANGE_USER with the options' account and the login's method and nonce, then the
  // authentication as at the login: the server forgets the session's state.
  Result<void> change_user();

  // --- command phase ---
  // COM_QUERY and the head of its first result: send_query then read_query_reply.
  Result<QueryReply> query(std::string_view text);
  // The two halves of query(), for a caller with work to do while the server runs the
  // statement. Nothing else may be sent on this connection between them.
  Result<void> send_query(std::string_view text);
  Result<QueryReply> read_query_reply();
  // COM_QUERY queued behind earlier commands (queue_command), and the reading of its reply
  // once the replies before it have been read.
  Result<void> queue_query(std::string_view text);
  Result<QueryReply> read_earlier_query_reply();
  // "SELECT @@{name}": the first column of the first row, absent when there is no row.
  Result<std::optional<std::string>> read_system_variable(std::string_view name);

  // --- state ---
  const ConnectionOptions& options() const { return options_; }
  PacketStream& stream() { return stream_; }
  const PacketStream& stream() const { return stream_; }
  std::uint32_t capabilities() const { return capabilities_; }
  std::uint16_t status_flags() const { return status_flags_; }
  std::uint32_t connection_id() const { return connection_id_; }
  std::uint8_t server_charset() const { return server_charset_; }
  const std::optional<ServerVersion>& server_version() const { return server_version_; }
  const std::optional<ServerVersion>& mariadb_version() const { return mariadb_version_; }
  const Bytes& nonce() const { return nonce_; }
  const AuthPlugin& auth_plugin() const { return auth_plugin_; }
  bool reset_on_return() const { return reset_on_return_; }
  void set_reset_on_return(bool value) { reset_on_return_ = value; }
  // What the next reset on return must undo: gathered from the statement texts the
  // connection runs (COM_RESET_CONNECTION keeps some of what they may do), back to Session
  // once reset.
  ResetDepth reset_depth() const { return reset_depth_; }
  void require_reset_depth(ResetDepth depth) { reset_depth_ = reset_depth_ | depth; }
  void clear_reset_depth() { reset_depth_ = ResetDepth::Session; }
  // Whether the server has shown that it answers commands written before their replies are
  // read (one probe per connection, by the relay that writes them so).
  bool pipelining_probed() const { return pipelining_probed_; }
  void set_pipelining_probed() { pipelining_probed_ = true; }
  // Empty until the query code first fills it.
  ReplyScratchHolder& reply_scratch() { return reply_scratch_; }

 private:
  // The authentication after the client's first authentication data (sent by login or
  // change_user); `switched` says whether an AuthSwitchRequest has already been answered.
  Result<void> continue_authentication(bool switched);
  Result<void> continue_caching_sha2(bool switched);
  Result<void> continue_with_scramble(bool switched);
  Result<void> send_full_authentication();
  Result<void> receive_final_ok();
  Result<void> perform_switch(AuthPlugin plugin, ByteView data);
  // SSLRequest and the TLS handshake, between the greeting and the response.
  Result<void> start_tls(const HandshakeResponse& response);

  ConnectionOptions options_;
  PacketStream stream_;
  std::shared_ptr<const TlsContext> tls_context_;
  std::uint32_t capabilities_ = 0;
  std::uint16_t status_flags_ = 0;
  std::uint32_t connection_id_ = 0;
  std::uint8_t server_charset_ = 0;
  std::optional<ServerVersion> server_version_;
  std::optional<ServerVersion> mariadb_version_;
  Bytes nonce_;
  AuthPlugin auth_plugin_;
  bool reset_on_return_ = true;
  ResetDepth reset_depth_ = ResetDepth::Session;
  bool pipelining_probed_ = false;
  ReplyScratchHolder reply_scratch_{nullptr, nullptr};
};

}  // namespace quillpost::client
