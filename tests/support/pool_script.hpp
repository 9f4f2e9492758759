// What the server side of one pooled connection sees, as a script: its opening (greeting,
// login, SELECT @@max_allowed_packet) followed by the pool's own commands.
//
//   PoolScript().ping().query("SELECT 1").reset().quit()
//
// is one datagram's traffic followed by the end of the pool. The script checks each packet
// the client sends on that connection; ClientWrites gives their order across connections.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/command_bytes.hpp"
#include "client/packet/server_connection.hpp"
#include "client/pool/connection_pool.hpp"
#include "support/scripted_server.hpp"
#include "support/server_packets.hpp"

namespace quillpost::test {

// The account and database of every pool test's connection string.
inline constexpr std::string_view pool_test_user = "qp";
inline constexpr std::string_view pool_test_password = "secret";
inline constexpr std::string_view pool_test_database = "app";

// Over 127.0.0.1 without prefer_socket, so no connection moves to a Unix-domain socket.
// `parameters` are appended ("pool_min=3&check_health=false").
std::string pool_url(const ScriptedServer& server, std::string_view parameters);
std::string pool_url(std::uint16_t port, std::string_view parameters);

// A port on 127.0.0.1 that refuses connections while the object lives: bound, never listening.
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The pool's commands as the server receives them.
inline const Bytes ping_command = command_packet(client::COM_PING);
inline const Bytes reset_command = command_packet(client::COM_RESET_CONNECTION);

// The greeting of the connection that the server numbers `id`.
inline GreetingFields numbered(std::uint32_t id) {
  return {.connection_id = id};
}

// One datagram as the relay handles it: borrow, query, drain, release. Returns the server's
// id of the connection it ran on, or 0 when the borrow failed.
std::uint32_t relay(client::ConnectionPool& pool, std::string_view text);

// What one pool's life against scripted connections showed.
struct PoolRun {
  std::vector<std::uint32_t> connection_ids;  // what relay() returned for each datagram
  std::uint64_t open_count = 0;               // after the last datagram, before the pool ends
  std::size_t idle_count = 0;
  std::string failures;  // what the scripts recorded; empty when each ran as written
};

// Serves `scripts`, creates a pool with `parameters`, relays the datagrams one after another,
// ends the pool and waits for the scripts. Fails with the text of whatever stopped it before
// the datagrams ran.
std::expected<PoolRun, std::string> run_pool(const std::vector<Script>& scripts,
                                             std::string_view parameters,
                                             const std::vector<std::string_view>& datagrams);

class PoolScript {
 public:
  // The opening of a connection: greeting, HandshakeResponse41 (read but not compared: the
  // handshake tests own its layout), OK, then SELECT @@max_allowed_packet answered with one
  // row.
  explicit PoolScript(const GreetingFields& greeting = {});
  // The greeting, then whatever the test scripts for the login.
  static PoolScript greeting_only(const GreetingFields& greeting = {});
  // The SELECT @@max_allowed_packet exchange that ends every opening.
  PoolScript& setup();

  // COM_PING, COM_QUERY and COM_RESET_CONNECTION, each answered with an OK packet.
  PoolScript& ping();
  PoolScript& query(std::string_view text);
  PoolScript& reset();
  // The same, answered only after `answer_after`, as a server far away would answer.
  PoolScript& ping(std::chrono::milliseconds answer_after);
  PoolScript& reset(std::chrono::milliseconds answer_after);
  // COM_QUIT, then the client closes the socket.
  PoolScript& quit();

  // Plain steps, as Script has them.
  PoolScript& send(std::uint8_t seq, ByteView payload);
  PoolScript& expect(std::uint8_t seq, ByteView payload);
  PoolScript& expect_any();
  PoolScript& send_raw(ByteView bytes);
  PoolScript& close();
  PoolScript& close_with_reset();

  const Script& script() const { return script_; }
  operator Script() const { return script_; }
  std::size_t size() const { return script_.size(); }
  // The first `count` steps, then the server closes the connection.
  Script cut_after(std::size_t count) const;

 private:
  struct NoSteps {};
  explicit PoolScript(NoSteps) {}
  Script script_;
};

}  // namespace quillpost::test
