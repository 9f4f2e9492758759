// The byte stream to the server and the framing of packets over it.
//
// PacketStream owns exactly one socket (TCP or Unix-domain) and moves logical packets over
// it, in the plain framing or, once the login has negotiated it, the compressed framing.
// The framers themselves are pure (plain_framing.hpp, compressed_framing.hpp); this class
// only moves bytes between them and the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"
#include "client/options/connection_options.hpp"
#include "client/transport/connect_socket.hpp"
#include "client/transport/endpoint.hpp"
#include "client/transport/socket.hpp"
#include "client/transport/tls_stream.hpp"

namespace quillpost::client {

enum class StreamKind { Tcp, UnixSocket };

class PacketStream {
 public:
  static constexpr std::size_t buffer_size = 8192;
  static constexpr std::uint64_t initial_max_packet_size = 4194304;

  // Connects to the server the options name (the first address that accepts); nothing is
  // sent or read.
  static Result<PacketStream> open(const ConnectionOptions& options);
  // Wraps an already connected socket. With a deadline, the first packet received (the
  // server's greeting) must have arrived by then, else the receive fails with "Could not
  // connect: connection timeout": a server that accepts but never speaks fails its candidate
  // as one that never accepts does. Later packets wait without limit.
  static PacketStream adopt(Socket socket, StreamKind kind,
                            std::optional<Deadline> greeting_deadline = std::nullopt);
  // The same for a TCP socket connected to `peer`, which the stream keeps so that a failure
  // of its server can be held against that address.
  static PacketStream adopt_tcp(Socket socket, const Endpoint& peer,
                                std::optional<Deadline> greeting_deadline);

  PacketStream(PacketStream&&) noexcept;
  PacketStream& operator=(PacketStream&&) noexcept;
  ~PacketStream();

  // Sends one logical packet made of `head` followed by `body`, with the current sequence
  // number, and flushes it. Nothing is written when it exceeds the maximum packet size.
  Result<void> send(ByteView head, ByteView body = {});
  // Receives one logical packet. The view stays valid until the next call on this stream.
  // While queued output waits, the wait for input also writes it as the socket takes it:
  // a server busy writing a large reply never waits for us to read while we wait to write.
  Result<ByteView> receive();

  // For commands written behind others before their replies are read: frames one logical
  // packet as send() does, behind whatever is queued already, and writes nothing yet.
  Result<void> queue(ByteView head, ByteView body = {});
  // Writes as much of the queued output as the socket takes now, never waiting.
  Result<void> flush_available();
  // Until cleared (nullopt), a receive that must wait for the socket waits until `deadline`
  // at most, and fails with a timeout once it has passed, breaking the stream: for a caller
  // that must not wait without limit on a peer it does not trust yet, even in the middle of
  // a packet.
  void limit_receives_until(std::optional<Deadline> deadline);
  // Bytes queued and not yet handed to the socket.
  std::size_t unsent() const;
  // Bytes handed to the socket since the stream opened, by send() and the queue alike: a
  // command queued when this count stood at N is wholly written once it exceeds N plus the
  // command's size (queued_total() right after queueing it).
  std::uint64_t written_total() const;
  std::uint64_t queued_total() const;

  // The TLS handshake over this TCP stream, within the connect deadline the stream was adopted
  // with; from then on every byte goes through TLS and the framing goes on as it was. Fails
  // when bytes that arrived before it wait unread: they would pass for the server's.
  Result<void> start_tls(const TlsContext& context, const Host& host);
  // Whether start_tls() succeeded.
  bool encrypted() const;
  // The negotiated cipher suite's name, empty without TLS.
  std::string_view tls_cipher() const;

  // Start of a command: both sequence counters back to 0.
  void reset_sequence();
  // Before reading the reply to a one-packet command that was written together with others
  // (all of them sent before any reply is read): the counters as that command left them.
  void expect_reply_to_earlier_command();
  // Compressed mode: when no decompressed bytes wait to be parsed, the expected plain
  // sequence number becomes the expected compressed one. Plain mode: nothing.
  void sync_sequence();
  // After a login that negotiated CLIENT_COMPRESS; keeps the plain sequence number.
  void enable_compression();
  bool compressed() const;

  void set_max_packet_size(std::uint64_t size);
  std::uint64_t max_packet_size() const;
  std::uint8_t sequence() const;

  StreamKind kind() const;
  // The address a TCP stream from adopt_tcp() connected to; none otherwise.
  const std::optional<Endpoint>& peer() const;
  bool is_open() const;
  // True once a send or receive has failed in the socket or in the framing, or the caller
  // found the bytes out of step: what follows on the stream can no longer be trusted to line
  // up with the commands sent, so the connection is only good for closing. A refusal to send
  // an oversized packet writes nothing and does not count.
  bool broken() const;
  void mark_broken();
  // Whether a receive could start without waiting: bytes are buffered or the socket has
  // some (or has reached its end). Never blocks. It finds out with one read that does not
  // wait and keeps what that read brings for the receive, which then needs no system call of
  // its own. Invalidates the view of the last packet received.
  bool readable_now();
  // Whether bytes already taken from the socket wait to be parsed (or to be decrypted): the
  // socket's readiness then says nothing about whether a receive would wait. No system call.
  bool has_buffered_input() const;
  // The socket descriptor, -1 once closed (tests inspect socket options through it).
  int native_handle() const;
  // Closes the socket now; later sends and receives fail.
  void close();

 private:
  struct State;
  explicit PacketStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillpost::client
