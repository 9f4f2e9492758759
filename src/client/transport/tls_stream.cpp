#include "client/transport/tls_stream.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace quillpost::client {

namespace {

// OpenSSL's reasons for the failure just met, oldest first, which is the order from the
// cause to its consequence; the queue is emptied.
std::string openssl_reason() {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    // A system error (a file that cannot be opened) says it best in the C library's words.
    if (ERR_SYSTEM_ERROR(code)) {
      ERR_clear_error();
      return system_error_text(static_cast<int>(ERR_GET_REASON(code)));
    }
    const char* text = ERR_reason_error_string(code);
    std::string part = text ? text : "error " + std::to_string(ERR_GET_REASON(code));
    if (reason.find(part) != std::string::npos) continue;
    if (!reason.empty()) reason += ": ";
    reason += part;
  }
  return reason.empty() ? std::string("unknown error") : reason;
}

// A key file with a passphrase is refused rather than asked about on the terminal.
int no_passphrase(char*, int, int, void*) {
  return 0;
}

Result<void> load_file(int loaded, const std::string& path) {
  if (loaded == 1) return {};
  return fail(DriverError::tls_file(path, openssl_reason()));
}

// What a failed call on an established session means. The end of the stream, with or
// without close_notify (servers commonly close without it), is the plain end of the stream:
// the framing above decides whether it came in the middle of a packet.
enum class Outcome { Retry, End, Failed };
struct Failure {
  Outcome outcome;
  int wait_events = 0;
  std::optional<IoError> error;
  std::string reason;  // OpenSSL's, for a failure of its own
};

Failure classify(ssl_st* ssl, int result) {
  const int saved_errno = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return {Outcome::Retry, POLLIN, std::nullopt, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Outcome::Retry, POLLOUT, std::nullopt, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Outcome::End, 0, std::nullopt, {}};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (saved_errno == EINTR) return {Outcome::Retry, 0, std::nullopt, {}};
      if (saved_errno == 0) return {Outcome::End, 0, std::nullopt, {}};
      return {Outcome::Failed, 0, IoError::from_errno(saved_errno), {}};
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {Outcome::End, 0, std::nullopt, {}};
      }
      break;
    default:
      break;
  }
  std::string reason = openssl_reason();
  IoError error = IoError::tls(reason);
  return {Outcome::Failed, 0, std::move(error), std::move(reason)};
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a connection the
// peer has closed; this one sends with MSG_NOSIGNAL, as the plain transport does, so that the
// failure comes back as EPIPE whatever the process's signal disposition.
int socket_of(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(socket_of(bio), data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(socket_of(bio), data, size, 0);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) errno = 0;  // the end of the stream, not a system error
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return 0;
}

long bio_ctrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillpost socket");
    if (m) {
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The certificate must name the host the options name: a DNS name among its DNS names, an
// address among its IP addresses.
bool expect_identity(ssl_st* ssl, const Host& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (const auto* name = std::get_if<std::string>(&host)) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, name->c_str(), name->size()) == 1;
  }
  if (const auto* v4 = std::get_if<Ipv4Address>(&host))
    return X509_VERIFY_PARAM_set1_ip(param, v4->octets.data(), v4->octets.size()) == 1;
  const auto& v6 = std::get<Ipv6Address>(host);
  return X509_VERIFY_PARAM_set1_ip(param, v6.octets.data(), v6.octets.size()) == 1;
}

}  // namespace

Result<std::shared_ptr<const TlsContext>> TlsContext::create_if_needed(
    const ConnectionOptions& options) {
  if (options.ssl_mode == SslMode::Disabled || options.socket) return nullptr;
  return create(options);
}

Result<std::shared_ptr<const TlsContext>> TlsContext::create(const ConnectionOptions& options) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return fail(DriverError::tls_handshake_failed(openssl_reason()));
  std::shared_ptr<const TlsContext> holder(new TlsContext(context, options.ssl_mode));

  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(context, no_passphrase);
  // One read from the socket takes in every record that has arrived, not one at a time.
  SSL_CTX_set_read_ahead(context, 1);
  // A session is never resumed: each connection's login is independent of the others'.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // A write that does not wait returns what went out record by record, and its retry may come
  // from a buffer that has grown (and moved) since.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  const bool verify =
      options.ssl_mode == SslMode::VerifyCa || options.ssl_mode == SslMode::VerifyIdentity;
  if (verify) {
    if (options.ssl_ca) {
      auto loaded =
          load_file(SSL_CTX_load_verify_locations(context, options.ssl_ca->c_str(), nullptr),
                    *options.ssl_ca);
      if (!loaded) return fail(std::move(loaded.error()));
    } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
      return fail(DriverError::tls_file("the system's trust store", openssl_reason()));
    }
  }
  if (options.ssl_cert && options.ssl_key) {
    auto cert = load_file(SSL_CTX_use_certificate_chain_file(context, options.ssl_cert->c_str()),
                          *options.ssl_cert);
    if (!cert) return fail(std::move(cert.error()));
    auto key =
        load_file(SSL_CTX_use_PrivateKey_file(context, options.ssl_key->c_str(), SSL_FILETYPE_PEM),
                  *options.ssl_key);
    if (!key) return fail(std::move(key.error()));
    auto pair = load_file(SSL_CTX_check_private_key(context), *options.ssl_key);
    if (!pair) return fail(std::move(pair.error()));
  }
  return holder;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(context_);
}

Result<TlsStream> TlsStream::connect(const TlsContext& context, int fd, const Host& host,
                                     std::optional<Deadline> deadline) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context.context_);
  if (!ssl) return fail(DriverError::tls_handshake_failed(openssl_reason()));
  TlsStream stream(ssl, fd);
  if (!set_non_blocking(fd)) return fail(ClientError::transport(IoError::from_errno(errno)));
  BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
  if (!bio) return fail(DriverError::tls_handshake_failed(openssl_reason()));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);

  const auto* name = std::get_if<std::string>(&host);
  // SNI carries names only; an address literal is never sent as one.
  if (name && SSL_set_tlsext_host_name(ssl, name->c_str()) != 1)
    return fail(DriverError::tls_handshake_failed(openssl_reason()));
  if (context.mode() == SslMode::VerifyIdentity && !expect_identity(ssl, host))
    return fail(DriverError::tls_handshake_failed(openssl_reason()));
  const bool verify =
      context.mode() == SslMode::VerifyCa || context.mode() == SslMode::VerifyIdentity;
  SSL_set_verify(ssl, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  while (true) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(ssl);
    if (result == 1) return stream;
    const long verified = SSL_get_verify_result(ssl);
    const Failure failure = classify(ssl, result);
    if (failure.outcome == Outcome::Retry) {
      if (failure.wait_events == 0) continue;
      if (auto ready = wait_for(fd, static_cast<short>(failure.wait_events), deadline); !ready) {
        if (ready.error().kind() == IoErrorKind::TimedOut)
          return fail(DriverError::connect_timeout());
        return fail(ClientError::transport(std::move(ready.error())));
      }
      continue;
    }
    if (failure.outcome == Outcome::End)
      return fail(IoError::from_message(IoMessage::ServerDisconnected));
    if (failure.error->os_error()) return fail(ClientError::transport(*failure.error));
    std::string reason = failure.reason;
    if (verify && verified != X509_V_OK) {
      reason += ": ";
      reason += X509_verify_cert_error_string(verified);
    }
    return fail(DriverError::tls_handshake_failed(std::move(reason)));
  }
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    SSL_free(ssl_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TlsStream::~TlsStream() {
  // No close_notify: the connection's owner has already said goodbye with COM_QUIT, and the
  // socket is closed right after.
  SSL_free(ssl_);
}

std::expected<std::optional<std::size_t>, IoError> TlsStream::read(std::span<std::uint8_t> buffer,
                                                                   bool wait) {
  while (true) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
    if (result == 1) return got;
    const Failure failure = classify(ssl_, result);
    switch (failure.outcome) {
      case Outcome::End:
        return std::size_t{0};
      case Outcome::Failed:
        return std::unexpected(*failure.error);
      case Outcome::Retry:
        if (failure.wait_events == 0) continue;
        if (!wait) return std::nullopt;
        if (auto ready = wait_for(fd_, static_cast<short>(failure.wait_events), std::nullopt);
            !ready)
          return std::unexpected(std::move(ready.error()));
    }
  }
}

std::expected<std::size_t, IoError> TlsStream::read_some(std::span<std::uint8_t> buffer) {
  auto got = read(buffer, true);
  if (!got) return std::unexpected(std::move(got.error()));
  return got->value_or(0);
}

std::expected<std::optional<std::size_t>, IoError> TlsStream::read_available(
    std::span<std::uint8_t> buffer) {
  return read(buffer, false);
}

std::expected<std::size_t, IoError> TlsStream::write(ByteView bytes, bool wait) {
  while (true) {
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
    if (result == 1) return written;
    const Failure failure = classify(ssl_, result);
    if (failure.outcome == Outcome::End) return std::unexpected(IoError::from_errno(EPIPE));
    if (failure.outcome == Outcome::Failed) return std::unexpected(*failure.error);
    if (failure.wait_events == 0) continue;
    if (!wait) return std::size_t{0};
    if (auto ready = wait_for(fd_, static_cast<short>(failure.wait_events), std::nullopt); !ready)
      return std::unexpected(std::move(ready.error()));
  }
}

std::expected<void, IoError> TlsStream::write_all(ByteView bytes) {
  while (!bytes.empty()) {
    auto written = write(bytes, true);
    if (!written) return std::unexpected(std::move(written.error()));
    bytes = bytes.subspan(*written);
  }
  return {};
}

std::expected<std::size_t, IoError> TlsStream::write_available(ByteView bytes) {
  return write(bytes, false);
}

bool TlsStream::has_pending() const {
  return SSL_has_pending(ssl_) == 1;
}

std::string_view TlsStream::cipher() const {
  const char* name = SSL_get_cipher_name(ssl_);
  return name ? std::string_view(name) : std::string_view();
}

}  // namespace quillpost::client
