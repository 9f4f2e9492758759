// TLS between the socket and the framers.
//
// The framers and codecs never see it: PacketStream moves its bytes through a TlsStream
// instead of the socket once the login has asked for TLS. Everything of OpenSSL stays behind
// this header and its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"
#include "client/options/connection_options.hpp"
#include "client/transport/connect_socket.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace quillpost::client {

// What every TLS connection of one pool shares: the mode, the trusted roots and the client
// certificate, read once when the pool is created.
class TlsContext {
 public:
  // Reads the files the options name (the system's trust store for a verify mode without
  // ssl_ca). A file that cannot be read or parsed fails with its path and OpenSSL's reason.
  static Result<std::shared_ptr<const TlsContext>> create(const ConnectionOptions& options);
  // The same when the options' connections may run over TCP with TLS; none (nullptr) when
  // ssl_mode is disabled or an explicit socket carries every connection.
  static Result<std::shared_ptr<const TlsContext>> create_if_needed(
      const ConnectionOptions& options);

  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  SslMode mode() const { return mode_; }

 private:
  friend class TlsStream;
  TlsContext(ssl_ctx_st* context, SslMode mode) : context_(context), mode_(mode) {}
  ssl_ctx_st* context_;
  SslMode mode_;
};

// One TLS session over a connected socket that it does not own. Its calls block as the plain
// socket's do; the socket itself is switched to non-blocking so that a read can also be tried
// without waiting.
class TlsStream {
 public:
  // The client's side of the handshake, with the host's name for SNI when it is a DNS name and
  // the certificate checked as the context's mode says. With a deadline the handshake must be
  // done by then, else "Could not connect: connection timeout".
  static Result<TlsStream> connect(const TlsContext& context, int fd, const Host& host,
                                   std::optional<Deadline> deadline);

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // As read_some() of socket_io.hpp: waits for at least one byte; 0 is the end of the stream,
  // with or without the peer's close_notify.
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer);
  // As read_available(): nullopt when nothing can be had without waiting.
  std::expected<std::optional<std::size_t>, IoError> read_available(std::span<std::uint8_t> buffer);
  // Writes every byte.
  std::expected<void, IoError> write_all(ByteView bytes);
  // Writes what the socket takes now, never waiting: the number of bytes taken, 0 when the
  // socket's buffer is full. A call after 0 must offer the same bytes again, or more.
  std::expected<std::size_t, IoError> write_available(ByteView bytes);
  // Whether OpenSSL holds bytes taken from the socket that no read has returned yet: the
  // socket's readiness then says nothing about whether a read would wait.
  bool has_pending() const;
  // The negotiated cipher suite's name.
  std::string_view cipher() const;

 private:
  TlsStream(ssl_st* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  std::expected<std::optional<std::size_t>, IoError> read(std::span<std::uint8_t> buffer,
                                                          bool wait);
  // One write that takes what it can, waiting for the socket first when `wait` is set; 0
  // when it would have to wait and may not.
  std::expected<std::size_t, IoError> write(ByteView bytes, bool wait);
  ssl_st* ssl_;
  int fd_;
};

}  // namespace quillpost::client
