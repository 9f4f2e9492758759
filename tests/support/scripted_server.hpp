// A scripted MySQL peer for exchanges a real server cannot be made to show: odd greetings,
// truncated packets, resets at a chosen step, methods MariaDB does not offer.
//
// The server listens on 127.0.0.1 (a port chosen by the system) or on a Unix-domain socket
// path, accepts one connection per script, in order, and runs each script on its own thread
// as soon as its connection arrives (so a pool may hold several connections open at once).
// The test runs the client, then calls finish() and checks what was recorded:
//
//   auto server = ScriptedServer::listen_tcp(
//       Script().send_packet(0, greeting()).expect_packet().send_packet(2, ok_packet()));
//   ASSERT_TRUE(server) << server.error();
//   ... connect the client to 127.0.0.1:server->port() ...
//   ScriptOutcome outcome = server->finish();
//   EXPECT_EQ(outcome.failures, "");
//
// Every read, accept and wait gives up after a step timeout (10 s by default), so a client
// that stops talking fails the test instead of hanging it. When a connection's script ends,
// or fails, that connection is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "client/common/bytes.hpp"
#include "support/test_certificates.hpp"

namespace quillpost::test {

using client::Bytes;
using client::ByteView;

inline constexpr std::chrono::milliseconds default_step_timeout{10000};

// The steps run against one connection, built by chaining.
class Script {
 public:
  struct Step {
    enum class Kind {
      SendPacket,       // header (length, seq) + payload
      SendRaw,          // bytes as they are
      ExpectPacket,     // read one packet; compare when `compare` is set
      ExpectRaw,        // read exactly `payload.size()` bytes; compare when `compare` is set
      Close,            // close the connection
      CloseWithReset,   // close with SO_LINGER 0: the client sees a reset
      WaitClosed,       // wait until the client closes; any byte that arrives first is a failure
      StartTls,         // the server's side of a TLS handshake; every later step runs inside it
      ExpectTlsRecord,  // read one whole TLS record (a ClientHello) as raw bytes
      Pause,            // do nothing for `pause`: a server far away, or a slow one
      ExpectSilence,    // nothing may arrive for `pause`: the client awaits a reply first
      ReadUntilClosed,  // read whatever arrives, recorded as one raw read, until the close
    };
    Kind kind = Kind::Close;
    std::uint8_t seq = 0;
    Bytes payload{};
    bool compare = false;
    std::shared_ptr<const TlsServerIdentity> tls{};
    std::chrono::milliseconds pause{};
  };

  Script& send_packet(std::uint8_t seq, ByteView payload);
  Script& send_raw(ByteView bytes);
  // Reads one plain packet and records it.
  Script& expect_packet();
  // Reads one plain packet, records it and fails unless seq and payload are as given.
  Script& expect_packet(std::uint8_t seq, ByteView payload);
  // Reads `count` bytes as they arrive (compressed frames, partial headers) and records them.
  Script& expect_raw(std::size_t count);
  Script& expect_raw(ByteView bytes);
  Script& close();
  Script& close_with_reset();
  Script& wait_closed();
  Script& start_tls(std::shared_ptr<const TlsServerIdentity> identity);
  // Reads one TLS record outside TLS (its 5-byte header says how long), so that the peer
  // can fail the handshake after the client's first flight has arrived whole.
  Script& expect_tls_record();
  Script& pause(std::chrono::milliseconds duration);
  // Fails when a byte, or the end of the stream, arrives within `duration`: a client that
  // waits for the reply to what it wrote before it writes anything more. Bytes written
  // together with the last command read are already there, so a short wait tells them apart.
  Script& expect_silence(std::chrono::milliseconds duration);
  // Reads and records whatever the client writes until it closes: a peer that stopped
  // answering, which the client may tell goodbye or simply leave.
  Script& read_until_closed();

  // The first `count` steps: for running one exchange with the peer failing at each step.
  Script first(std::size_t count) const;
  std::size_t size() const { return steps_.size(); }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// What the client sent, as read by the expect steps.
struct ReceivedPacket {
  std::uint8_t seq = 0;  // 0 for raw reads
  Bytes payload{};
  bool operator==(const ReceivedPacket&) const = default;
};

struct ScriptOutcome {
  // Per accepted connection, in accept order: every packet or raw read, in order.
  std::vector<std::vector<ReceivedPacket>> packets;
  // One line per failed step or missing connection; empty when everything went as scripted.
  std::string failures;
};

class ScriptedServer {
 public:
  static std::expected<ScriptedServer, std::string> listen_tcp(
      std::vector<Script> connections,
      std::chrono::milliseconds step_timeout = default_step_timeout);
  static std::expected<ScriptedServer, std::string> listen_tcp(Script script);
  // Replaces any file at `path`, and removes the socket file at the end.
  static std::expected<ScriptedServer, std::string> listen_unix(
      std::string path, std::vector<Script> connections,
      std::chrono::milliseconds step_timeout = default_step_timeout);
  static std::expected<ScriptedServer, std::string> listen_unix(std::string path, Script script);

  ScriptedServer(ScriptedServer&&) noexcept;
  ScriptedServer& operator=(ScriptedServer&&) noexcept;
  // Cancels whatever is still running and waits for the threads.
  ~ScriptedServer();

  // The TCP port (0 for a Unix-domain socket).
  std::uint16_t port() const;
  const std::string& socket_path() const;

  // Waits until every script has ended (or timed out) and returns what was recorded.
  ScriptOutcome finish();

  struct State;

 private:
  explicit ScriptedServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillpost::test
