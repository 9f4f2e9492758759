// The error value of the MySQL access layer and its exact message texts.
//
// Every failure of the access layer is one ClientError. Its text is the only form in which
// the user ever sees it, so every fixed wording lives in client_error.cpp and nowhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillpost::client {

// Failure class of an I/O error, kept only for the decision that depends on it: a connect that
// timed out becomes a driver case of its own. The kind never appears in a text.
enum class IoErrorKind {
  TimedOut,  // ETIMEDOUT
  Other,
};

// "{description} (os error {N})" with the C library's description of N.
std::string system_error_text(int number);

// The access layer's fixed I/O messages.
enum class IoMessage {
  ServerDisconnected,       // "server disconnected"
  BytesRemainingOnStream,   // "bytes remaining on stream"
  FailedToFillWholeBuffer,  // "failed to fill whole buffer"
  NotEnoughData,            // "can't parse: buf doesn't have enough data"
  InvalidOkPacketHeader,    // "Invalid OK packet header"
  InvalidCatalog,           // "Invalid catalog value in the column definition"
  InvalidFixedLengthField,  // "Invalid fixed length field length in the column definition"
  InvalidAuthSwitchHeader,  // "Invalid auth switch request header"
  NoNullTerminator,         // "no null terminator for null-terminated string"
  CorruptDeflateStream,     // "corrupt deflate stream"
  NoAddress,                // "could not connect to any address"
  EmptyPacket,              // "unexpected empty packet"
  InvalidPublicKey,         // "invalid RSA public key from the server"
  PasswordTooLong,          // "password too long for the server's RSA key"
  EmptyNonce,               // "empty authentication nonce from the server"
  UnaskedLocalFile,         // "LOCAL INFILE request on a connection that does not allow it"
};

// One I/O error: a kind and exactly one payload (an errno or a message).
class IoError {
 public:
  static IoError from_errno(int number);
  static IoError from_message(IoMessage message);
  // "Unknown column type {type}"
  static IoError unknown_column_type(std::uint8_t type);
  // "Unknown flags in the raw value of StatusFlags (raw={bits})"
  static IoError unknown_status_flags(std::uint16_t raw);
  // "failed to lookup address information: {detail}"
  static IoError lookup_failed(std::string_view detail);
  // "TLS error: {reason}", OpenSSL's reason for a failure of an established session.
  static IoError tls(std::string_view reason);

  IoErrorKind kind() const { return kind_; }
  // The errno when the payload is a system error.
  std::optional<int> os_error() const { return os_error_; }
  std::string text() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> os_error, std::string text)
      : kind_(kind), os_error_(os_error), text_(std::move(text)) {}

  IoErrorKind kind_;
  std::optional<int> os_error_;
  std::string text_;  // the message, or empty for an errno payload
};

// A packet-layer error: exactly four cases.
class CodecError {
 public:
  enum class Case { Io, PacketTooLarge, PacketsOutOfSync, BadCompressedHeader };

  static CodecError io(IoError error) { return CodecError(Case::Io, std::move(error)); }
  static CodecError packet_too_large() { return CodecError(Case::PacketTooLarge, {}); }
  static CodecError packets_out_of_sync() { return CodecError(Case::PacketsOutOfSync, {}); }
  static CodecError bad_compressed_header() { return CodecError(Case::BadCompressedHeader, {}); }

  Case which() const { return case_; }
  const std::optional<IoError>& io_error() const { return io_; }
  std::string text() const;

  bool operator==(const CodecError&) const = default;

 private:
  CodecError(Case c, std::optional<IoError> io) : case_(c), io_(std::move(io)) {}
  Case case_;
  std::optional<IoError> io_;
};

// The server's ERR packet: "ERROR {code} ({state}): {message}".
struct MySqlError {
  std::uint16_t code = 0;
  std::string state;
  std::string message;

  std::string text() const;
  bool operator==(const MySqlError&) const = default;
};

// A refusal decided by the client.
class DriverError {
 public:
  enum class Case {
    ConnectTimeout,       // "Could not connect: connection timeout"
    CouldNotConnect,      // "Could not connect to address `{address}': {reason}"
    UnsupportedProtocol,  // "Unsupported protocol version {version}"
    Protocol41Required,   // "Server must set CLIENT_PROTOCOL_41 flag"
    UnexpectedPacket,     // "Unexpected packet"
    SetupFailed,          // "Could not setup connection"
    UnknownAuthPlugin,    // "Unknown authentication protocol: `{plugin}`"
    OldPasswordInsecure,  // "`old_mysql_password` plugin is insecure and disabled by default"
    PoolCannotLend,       // "connection pool has no connection to lend (pool_max is 0)"
    TlsNotOffered,        // "ssl_mode asks for TLS, which the server does not offer"
    TlsHandshakeFailed,   // "TLS handshake failed: {reason}"
    TlsPlainBytes,        // "TLS handshake failed: unencrypted bytes arrived before it"
    TlsFile,              // "Could not load TLS file `{path}': {reason}"
  };

  static DriverError connect_timeout() { return DriverError(Case::ConnectTimeout); }
  static DriverError could_not_connect(std::string address, IoError reason);
  static DriverError unsupported_protocol(std::uint8_t version);
  static DriverError protocol41_required() { return DriverError(Case::Protocol41Required); }
  static DriverError unexpected_packet() { return DriverError(Case::UnexpectedPacket); }
  static DriverError setup_failed() { return DriverError(Case::SetupFailed); }
  static DriverError unknown_auth_plugin(std::string plugin_name);
  static DriverError old_password_insecure() { return DriverError(Case::OldPasswordInsecure); }
  static DriverError pool_cannot_lend() { return DriverError(Case::PoolCannotLend); }
  static DriverError tls_not_offered() { return DriverError(Case::TlsNotOffered); }
  static DriverError tls_handshake_failed(std::string reason);
  static DriverError tls_plain_bytes() { return DriverError(Case::TlsPlainBytes); }
  static DriverError tls_file(std::string path, std::string reason);

  Case which() const { return case_; }
  // The platform error behind a could-not-connect case.
  const std::optional<IoError>& reason() const { return reason_; }
  std::string text() const;

  bool operator==(const DriverError&) const = default;

 private:
  explicit DriverError(Case c) : case_(c) {}
  Case case_;
  std::string detail_;  // address, plugin name, protocol version, file or TLS reason
  std::string tls_reason_;
  std::optional<IoError> reason_;
};

// A bad connection string.
class UrlError {
 public:
  enum class Case {
    Parse,                     // "URL ParseError { {reason} }"
    UnsupportedScheme,         // "URL scheme `{scheme}' is not supported"
    InvalidParameterValue,     // "Invalid value `{value}' for URL parameter `{parameter}'"
    UnknownParameter,          // "Unknown URL parameter `{parameter}'"
    InvalidPoolConstraints,    // "Invalid pool constraints: pool_min ({min}) > pool_max ({max})"
    Invalid,                   // "Invalid or incomplete connection URL"
    SslCaWithoutVerification,  // "URL parameter `ssl_ca' needs ssl_mode verify_ca or ..."
    SslCertWithoutKey,         // "URL parameters `ssl_cert' and `ssl_key' go together"
  };

  // reason is one of the URL parser's messages ("empty host", "invalid port number", ...).
  static UrlError parse(std::string_view reason);
  static UrlError unsupported_scheme(std::string scheme);
  static UrlError invalid_parameter_value(std::string value, std::string parameter);
  static UrlError unknown_parameter(std::string parameter);
  static UrlError invalid_pool_constraints(std::uint64_t min, std::uint64_t max);
  static UrlError invalid() { return UrlError(Case::Invalid); }
  static UrlError ssl_ca_without_verification() { return UrlError(Case::SslCaWithoutVerification); }
  static UrlError ssl_cert_without_key() { return UrlError(Case::SslCertWithoutKey); }

  Case which() const { return case_; }
  std::string text() const;

  bool operator==(const UrlError&) const = default;

 private:
  explicit UrlError(Case c) : case_(c) {}
  Case case_;
  std::string first_;
  std::string second_;
};

enum class ClientErrorKind { IoError, CodecError, MySqlError, DriverError, UrlError };

// The error value of the access layer: one of five kinds, each rendered as
// "{Kind} { {inner} }".
class ClientError {
 public:
  ClientError(IoError e) : value_(std::move(e)) {}
  ClientError(CodecError e) : value_(std::move(e)) {}
  ClientError(MySqlError e) : value_(std::move(e)) {}
  ClientError(DriverError e) : value_(std::move(e)) {}
  ClientError(UrlError e) : value_(std::move(e)) {}

  // An I/O failure met while moving packets: "CodecError { IO error: `{io}' }".
  static ClientError transport(IoError e) { return CodecError::io(std::move(e)); }

  ClientErrorKind kind() const { return static_cast<ClientErrorKind>(value_.index()); }
  bool is_server_error() const { return kind() == ClientErrorKind::MySqlError; }

  const IoError* io_error() const { return std::get_if<IoError>(&value_); }
  const CodecError* codec_error() const { return std::get_if<CodecError>(&value_); }
  const MySqlError* server_error() const { return std::get_if<MySqlError>(&value_); }
  const DriverError* driver_error() const { return std::get_if<DriverError>(&value_); }
  const UrlError* url_error() const { return std::get_if<UrlError>(&value_); }

  // The server's ERROR 1047 (08S01): a cluster node outside the primary component, which
  // refuses every statement without running it until it rejoins.
  bool is_node_not_ready() const;

  std::string text() const;

  bool operator==(const ClientError&) const = default;

 private:
  std::variant<IoError, CodecError, MySqlError, DriverError, UrlError> value_;
};

template <typename T>
using Result = std::expected<T, ClientError>;

// Shorthand for returning a failure from a function that yields Result<T>.
inline std::unexpected<ClientError> fail(ClientError error) {
  return std::unexpected<ClientError>(std::move(error));
}

}  // namespace quillpost::client
