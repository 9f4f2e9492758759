/*
 * Builds each failure of the access layer and renders it as text. The factories fill an error with
 * its case and the pieces that vary, numbers already turned into digits, and text() later joins
 * those pieces to the fixed wording of that case. A system error is the exception: it keeps only
 * the errno, which is described when the text is asked for. ClientError sits on top, asks
 * whichever error it holds for its text and wraps that in the name of the kind. A new case needs
 * both its enumerator in the header and its wording in the matching switch here.
 */
#include "client/error/client_error.hpp"

#include <cerrno>
#include <cstring>

namespace quillpost::client {

namespace {

// The views point at string literals, so they stay valid after the return. With no default label,
// a compiler that checks switches over enums can report an enumerator left without a wording; a
// value outside the enum gives an empty view.
std::string_view message_text(IoMessage message) {
  switch (message) {
    case IoMessage::ServerDisconnected:
      return "server disconnected";
    case IoMessage::BytesRemainingOnStream:
      return "bytes remaining on stream";
    case IoMessage::FailedToFillWholeBuffer:
      return "failed to fill whole buffer";
    case IoMessage::NotEnoughData:
      return "can't parse: buf doesn't have enough data";
    case IoMessage::InvalidOkPacketHeader:
      return "Invalid OK packet header";
    case IoMessage::InvalidCatalog:
      return "Invalid catalog value in the column definition";
    case IoMessage::InvalidFixedLengthField:
      return "Invalid fixed length field length in the column definition";
    case IoMessage::InvalidAuthSwitchHeader:
      return "Invalid auth switch request header";
    case IoMessage::NoNullTerminator:
      return "no null terminator for null-terminated string";
    case IoMessage::CorruptDeflateStream:
      return "corrupt deflate stream";
    case IoMessage::NoAddress:
      return "could not connect to any address";
    case IoMessage::EmptyPacket:
      return "unexpected empty packet";
    case IoMessage::InvalidPublicKey:
      return "invalid RSA public key from the server";
    case IoMessage::PasswordTooLong:
      return "password too long for the server's RSA key";
    case IoMessage::EmptyNonce:
      return "empty authentication nonce from the server";
    case IoMessage::UnaskedLocalFile:
      return "LOCAL INFILE request on a connection that does not allow it";
  }
  return {};
}

// Only ETIMEDOUT gets a kind of its own; a refused connection, for example, is Other. The errno is
// kept beside the kind, so nothing is lost from the text.
IoErrorKind io_error_kind_from_errno(int number) {
  return number == ETIMEDOUT ? IoErrorKind::TimedOut : IoErrorKind::Other;
}

// Writes the value in base 2 without leading zeros. For 5, bits 15 to 3 are skipped while digits
// is still empty, then bits 2, 1 and 0 give "101". Zero would skip every bit and end up empty,
// hence the early return.
std::string binary_digits(std::uint16_t value) {
  if (value == 0) return "0";
  std::string digits;
  for (int bit = 15; bit >= 0; --bit) {
    bool set = (value >> bit) & 1;
    if (set || !digits.empty()) digits.push_back(set ? '1' : '0');
  }
  return digits;
}

}  // namespace

std::string system_error_text(int number) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* description = strerror_r(number, buffer, sizeof buffer);
  // The description may lie in the local buffer, so it is copied into the returned string here. On
  // Linux, errno 2 gives "No such file or directory (os error 2)".
  return std::string(description) + " (os error " + std::to_string(number) + ")";
}

// The text stays empty because text() goes by the errno whenever one is present.
IoError IoError::from_errno(int number) {
  return IoError(io_error_kind_from_errno(number), number, {});
}

IoError IoError::from_message(IoMessage message) {
  return IoError(IoErrorKind::Other, std::nullopt, std::string(message_text(message)));
}

// std::to_string takes the byte as an integer, so type 200 reads "200" and not as a character.
IoError IoError::unknown_column_type(std::uint8_t type) {
  return IoError(IoErrorKind::Other, std::nullopt, "Unknown column type " + std::to_string(type));
}

// The flags are shown in binary: a raw value of 6 ends the text with "(raw=110)".
IoError IoError::unknown_status_flags(std::uint16_t raw) {
  return IoError(IoErrorKind::Other, std::nullopt,
                 "Unknown flags in the raw value of StatusFlags (raw=" + binary_digits(raw) + ")");
}

IoError IoError::lookup_failed(std::string_view detail) {
  return IoError(IoErrorKind::Other, std::nullopt,
                 "failed to lookup address information: " + std::string(detail));
}

IoError IoError::tls(std::string_view reason) {
  return IoError(IoErrorKind::Other, std::nullopt, "TLS error: " + std::string(reason));
}

// The test is for the presence of an errno, not its value, so a stored errno of 0 would still be
// rendered as a system error.
std::string IoError::text() const {
  return os_error_ ? system_error_text(*os_error_) : text_;
}

// io() always supplies the inner error for the Io case; the check on io_ just keeps an empty
// optional from being dereferenced. The opening backtick and closing apostrophe belong to the
// exact wording.
std::string CodecError::text() const {
  switch (case_) {
    case Case::Io:
      return "IO error: `" + (io_ ? io_->text() : std::string()) + "'";
    case Case::PacketTooLarge:
      return "Packet is larger than max_allowed_packet";
    case Case::PacketsOutOfSync:
      return "Packets out of sync";
    case Case::BadCompressedHeader:
      return "Bad compressed packet header";
  }
  return {};
}

std::string MySqlError::text() const {
  return "ERROR " + std::to_string(code) + " (" + state + "): " + message;
}

// The whole IoError is kept, not just its text, so that reason() can still give callers its kind
// and errno.
DriverError DriverError::could_not_connect(std::string address, IoError reason) {
  DriverError error(Case::CouldNotConnect);
  error.detail_ = std::move(address);
  error.reason_ = std::move(reason);
  return error;
}

DriverError DriverError::unsupported_protocol(std::uint8_t version) {
  DriverError error(Case::UnsupportedProtocol);
  error.detail_ = std::to_string(version);
  return error;
}

DriverError DriverError::unknown_auth_plugin(std::string plugin_name) {
  DriverError error(Case::UnknownAuthPlugin);
  error.detail_ = std::move(plugin_name);
  return error;
}

DriverError DriverError::tls_handshake_failed(std::string reason) {
  DriverError error(Case::TlsHandshakeFailed);
  error.detail_ = std::move(reason);
  return error;
}

// The path takes detail_ and the reason goes into tls_reason_, since reason_ holds an IoError and
// this reason is plain text.
DriverError DriverError::tls_file(std::string path, std::string reason) {
  DriverError error(Case::TlsFile);
  error.detail_ = std::move(path);
  error.tls_reason_ = std::move(reason);
  return error;
}

// What detail_ means depends on the case, so each branch must match the factory that filled it.
// The closing quote differs too: an apostrophe after an address or a file, a backtick after a
// plugin name.
std::string DriverError::text() const {
  switch (case_) {
    case Case::ConnectTimeout:
      return "Could not connect: connection timeout";
    case Case::CouldNotConnect:
      return "Could not connect to address `" + detail_ +
             "': " + (reason_ ? reason_->text() : std::string());
    case Case::UnsupportedProtocol:
      return "Unsupported protocol version " + detail_;
    case Case::Protocol41Required:
      return "Server must set CLIENT_PROTOCOL_41 flag";
    case Case::UnexpectedPacket:
      return "Unexpected packet";
    case Case::SetupFailed:
      return "Could not setup connection";
    case Case::UnknownAuthPlugin:
      return "Unknown authentication protocol: `" + detail_ + "`";
    case Case::OldPasswordInsecure:
      return "`old_mysql_password` plugin is insecure and disabled by default";
    case Case::PoolCannotLend:
      return "connection pool has no connection to lend (pool_max is 0)";
    case Case::TlsNotOffered:
      return "ssl_mode asks for TLS, which the server does not offer";
    case Case::TlsHandshakeFailed:
      return "TLS handshake failed: " + detail_;
    case Case::TlsPlainBytes:
      return "TLS handshake failed: unencrypted bytes arrived before it";
    case Case::TlsFile:
      return "Could not load TLS file `" + detail_ + "': " + tls_reason_;
  }
  return {};
}

UrlError UrlError::parse(std::string_view reason) {
  UrlError error(Case::Parse);
  error.first_ = reason;
  return error;
}

UrlError UrlError::unsupported_scheme(std::string scheme) {
  UrlError error(Case::UnsupportedScheme);
  error.first_ = std::move(scheme);
  return error;
}

// The value goes first and the parameter second, the order in which text() reads the two strings.
// Both are plain strings, so swapping them would compile and only garble the message.
UrlError UrlError::invalid_parameter_value(std::string value, std::string parameter) {
  UrlError error(Case::InvalidParameterValue);
  error.first_ = std::move(value);
  error.second_ = std::move(parameter);
  return error;
}

UrlError UrlError::unknown_parameter(std::string parameter) {
  UrlError error(Case::UnknownParameter);
  error.first_ = std::move(parameter);
  return error;
}

// No comparison is made here; the caller has already found min above max. With 10 and 5 the text
// reads "pool_min (10) > pool_max (5)".
UrlError UrlError::invalid_pool_constraints(std::uint64_t min, std::uint64_t max) {
  UrlError error(Case::InvalidPoolConstraints);
  error.first_ = std::to_string(min);
  error.second_ = std::to_string(max);
  return error;
}

std::string UrlError::text() const {
  switch (case_) {
    case Case::Parse:
      return "URL ParseError { " + first_ + " }";
    case Case::UnsupportedScheme:
      return "URL scheme `" + first_ + "' is not supported";
    case Case::InvalidParameterValue:
      return "Invalid value `" + first_ + "' for URL parameter `" + second_ + "'";
    case Case::UnknownParameter:
      return "Unknown URL parameter `" + first_ + "'";
    case Case::InvalidPoolConstraints:
      return "Invalid pool constraints: pool_min (" + first_ + ") > pool_max (" + second_ + ")";
    case Case::Invalid:
      return "Invalid or incomplete connection URL";
    case Case::SslCaWithoutVerification:
      return "URL parameter `ssl_ca' needs ssl_mode verify_ca or verify_identity";
    case Case::SslCertWithoutKey:
      return "URL parameters `ssl_cert' and `ssl_key' go together";
  }
  return {};
}

std::string ClientError::text() const {
  // Indexed by the variant's index, so the words must keep the order of the variant's
  // alternatives. ClientErrorKind depends on the same order, because kind() casts that index.
  static constexpr std::string_view kind_words[] = {"IoError", "CodecError", "MySqlError",
                                                    "DriverError", "UrlError"};
  // The generic lambda compiles only if every alternative has a text() method, which a new kind of
  // error must therefore provide.
  std::string inner = std::visit([](const auto& e) { return e.text(); }, value_);
  std::string out;
  // The 16 extra bytes cover the longest wrapping: "DriverError" is 11 characters, " { " is 3 and
  // " }" is 2.
  out.reserve(inner.size() + 16);
  out.append(kind_words[value_.index()]).append(" { ").append(inner).append(" }");
  return out;
}

bool ClientError::is_node_not_ready() const {
  // The server's code for an unknown command, which a node outside the primary component
  // gives for every command but the few it still serves; a COM_QUERY is always known, so in
  // answer to one it can mean only that refusal.
  constexpr std::uint16_t not_ready_code = 1047;
  constexpr std::string_view not_ready_state = "08S01";
  // Null for the four kinds that are not a server error, so the pointer is tested before the code
  // and state are read. Both must match: 1047 with another state does not count.
  const MySqlError* server = server_error();
  return server != nullptr && server->code == not_ready_code && server->state == not_ready_state;
}

}  // namespace quillpost::client
