#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "support/test_bytes.hpp"

namespace quillpost::test {

using Kind = Script::Step::Kind;

namespace {

// Three bytes of payload length, lowest first, then one byte of sequence number.
constexpr std::size_t packet_header_length = 4;
// One plain packet chunk carries at most this many payload bytes.
constexpr std::size_t max_chunk_length = 0xFFFFFF;
constexpr std::size_t hex_dump_limit = 256;
constexpr int listen_backlog = 16;

// "03 53 45 4c", at most the first 256 bytes, then "...": enough to find a difference without
// flooding the log with a large packet.
std::string hex_dump(ByteView bytes) {
  if (bytes.size() <= hex_dump_limit) return hex(bytes);
  return hex(bytes.first(hex_dump_limit)) + " ...";
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::SendPacket:
      return "send_packet";
    case Kind::SendRaw:
      return "send_raw";
    case Kind::ExpectPacket:
      return "expect_packet";
    case Kind::ExpectRaw:
      return "expect_raw";
    case Kind::Close:
      return "close";
    case Kind::CloseWithReset:
      return "close_with_reset";
    case Kind::WaitClosed:
      return "wait_closed";
    case Kind::StartTls:
      return "start_tls";
    case Kind::ExpectTlsRecord:
      return "expect_tls_record";
    case Kind::Pause:
      return "pause";
    case Kind::ExpectSilence:
      return "expect_silence";
    case Kind::ReadUntilClosed:
      return "read_until_closed";
  }
  return "?";
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Why a wait ended without the descriptor becoming ready.
enum class WaitResult { Ready, TimedOut, Cancelled, Failed };

// The deadline is fixed on entry, so a poll() interrupted by a signal resumes with the time that
// is left: with a timeout of 5000 ms and a signal after 2000, the next poll() waits about 3000.
WaitResult wait_for(int fd, short events, int cancel_fd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    // Cancellation is looked at first, so a busy socket cannot delay the shutdown.
    if (fds[1].revents != 0) return WaitResult::Cancelled;
    // Any event counts as ready, including a hangup or an error; the send, recv or accept that
    // follows then reports what happened.
    if (fds[0].revents != 0) return WaitResult::Ready;
    // The time-out is decided after a poll() with nothing left to wait, so a descriptor that
    // became ready at the last moment is still noticed.
    if (left.count() == 0) return WaitResult::TimedOut;
  }
}

// One accepted connection: a non-blocking socket read and written under the step timeout.
class Peer {
 public:
  // Takes ownership of `fd`, which must be non-blocking, since the timeout takes effect when a
  // call returns EAGAIN. `cancel_fd` stays with the caller.
  Peer(int fd, int cancel_fd, std::chrono::milliseconds timeout)
      : fd_(fd), cancel_fd_(cancel_fd), timeout_(timeout) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { close(); }

  bool open() const { return fd_ >= 0; }

  void close() {
    SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The server's side of the handshake; from here on every read and write is inside TLS.
  std::string start_tls(const TlsServerIdentity& identity) {
    ssl_ = SSL_new(identity.context());
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return "SSL_new failed";
    while (true) {
      const int result = SSL_accept(ssl_);
      if (result == 1) return {};
      if (auto problem = tls_wait("in the TLS handshake", result); !problem.empty()) return problem;
    }
  }

  void close_with_reset() {
    // Lingering for zero seconds makes close() drop unsent data and reset a TCP connection instead
    // of ending it in the normal way.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close();
  }

  // Empty on success, else what went wrong.
  std::string write_all(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (ssl_) {
        const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (auto problem = tls_wait("writing", n); !problem.empty()) return problem;
        continue;
      }
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto problem = wait("writing", POLLOUT); !problem.empty()) return problem;
        continue;
      }
      return errno_text("send");
    }
    return {};
  }

  // Reads exactly `count` bytes into `out`. Empty on success, else what went wrong.
  std::string read_exact(std::size_t count, Bytes& out) {
    out.resize(count);
    std::size_t done = 0;
    while (done < count) {
      if (ssl_) {
        const int n = SSL_read(ssl_, out.data() + done, static_cast<int>(count - done));
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (auto problem = tls_wait("reading", n); !problem.empty())
          return problem == closed_text
                     ? "the client closed the connection after " + std::to_string(done) + " of " +
                           std::to_string(count) + " bytes"
                     : problem;
        continue;
      }
      ssize_t n = ::recv(fd_, out.data() + done, count - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0)
        return "the client closed the connection after " + std::to_string(done) + " of " +
               std::to_string(count) + " bytes";
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto problem = wait("reading", POLLIN); !problem.empty()) return problem;
        continue;
      }
      return errno_text("recv");
    }
    return {};
  }

  // Waits for the client's end of the stream; a reset counts as an end too. With `kept`,
  // whatever arrives first is appended there; without it, any byte is a failure.
  std::string read_to_close(Bytes* kept) {
    std::uint8_t buffer[512];
    auto arrived = [&](ssize_t n) -> std::string {
      const ByteView bytes(buffer, static_cast<std::size_t>(n));
      if (kept == nullptr) return "expected the client to close, it sent " + hex_dump(bytes);
      client::append_bytes(*kept, bytes);
      return {};
    };
    for (;;) {
      if (ssl_) {
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) {
          if (auto problem = arrived(n); !problem.empty()) return problem;
          continue;
        }
        auto problem = tls_wait("waiting for the client to close", n);
        if (problem == closed_text) return {};
        if (!problem.empty()) return problem;
        continue;
      }
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return {};
      if (n > 0) {
        if (auto problem = arrived(n); !problem.empty()) return problem;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return {};
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto problem = wait("waiting for the client to close", POLLIN); !problem.empty())
          return problem;
        continue;
      }
      return errno_text("recv");
    }
  }

  // Empty when nothing arrived within `duration`, else what did.
  std::string expect_silence(std::chrono::milliseconds duration) {
    if (ssl_ && SSL_pending(ssl_) > 0) return "expected the client to wait, it sent more";
    switch (wait_for(fd_, POLLIN, cancel_fd_, duration)) {
      case WaitResult::TimedOut:
        return {};
      case WaitResult::Cancelled:
        return "cancelled while expecting silence";
      case WaitResult::Failed:
        return errno_text("poll");
      case WaitResult::Ready:
        break;
    }
    std::uint8_t buffer[hex_dump_limit];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_PEEK);
    if (n == 0) return "expected the client to wait, it closed the connection";
    if (n < 0) return errno_text("recv");
    return "expected the client to wait for a reply, it sent " +
           hex_dump(ByteView(buffer, static_cast<std::size_t>(n)));
  }

 private:
  static constexpr std::string_view closed_text = "the client closed the connection";

  // After a TLS call that did not succeed: waits as it asks, or says what went wrong. A
  // client that closes without close_notify reads as closed, as it does for the client.
  std::string tls_wait(const char* doing, int result) {
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return wait(doing, POLLIN);
      case SSL_ERROR_WANT_WRITE:
        return wait(doing, POLLOUT);
      case SSL_ERROR_ZERO_RETURN:
        return std::string(closed_text);
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) return {};
        if (errno == 0 || errno == ECONNRESET) return std::string(closed_text);
        return errno_text("TLS");
      default: {
        const unsigned long code = ERR_peek_error();
        ERR_clear_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          return std::string(closed_text);
        const char* reason = ERR_reason_error_string(code);
        return std::string("TLS failed ") + doing + ": " + (reason ? reason : "?");
      }
    }
  }

  std::string wait(const char* doing, short events) {
    switch (wait_for(fd_, events, cancel_fd_, timeout_)) {
      case WaitResult::Ready:
        return {};
      case WaitResult::TimedOut:
        return std::string("timed out after ") + std::to_string(timeout_.count()) + " ms " + doing;
      case WaitResult::Cancelled:
        return std::string("cancelled while ") + doing;
      case WaitResult::Failed:
        return errno_text("poll");
    }
    return "?";
  }

  int fd_;
  SSL* ssl_ = nullptr;
  int cancel_fd_;
  std::chrono::milliseconds timeout_;
};

std::string describe(std::uint8_t seq, ByteView payload) {
  return "seq " + std::to_string(seq) + " payload [" + hex_dump(payload) + "]";
}

// Runs one step; empty on success, else the failure.
std::string run_step(const Script::Step& step, Peer& peer, std::vector<ReceivedPacket>& record) {
  if (!peer.open()) return "the connection is already closed";
  switch (step.kind) {
    case Kind::SendPacket: {
      if (step.payload.size() >= max_chunk_length) return "payload too long for one chunk";
      Bytes packet;
      client::append_le(packet, step.payload.size(), 3);
      packet.push_back(step.seq);
      client::append_bytes(packet, step.payload);
      return peer.write_all(packet);
    }
    case Kind::SendRaw:
      return peer.write_all(step.payload);
    case Kind::ExpectPacket: {
      Bytes header;
      if (auto problem = peer.read_exact(packet_header_length, header); !problem.empty())
        return problem;
      std::size_t length = header[0] | (header[1] << 8) | (header[2] << 16);
      ReceivedPacket packet{header[3], {}};
      if (auto problem = peer.read_exact(length, packet.payload); !problem.empty()) return problem;
      record.push_back(packet);
      if (step.compare && (packet.seq != step.seq || packet.payload != step.payload))
        return "expected " + describe(step.seq, step.payload) + ", got " +
               describe(packet.seq, packet.payload);
      return {};
    }
    case Kind::ExpectRaw: {
      ReceivedPacket packet;
      if (auto problem = peer.read_exact(step.payload.size(), packet.payload); !problem.empty())
        return problem;
      record.push_back(packet);
      if (step.compare && packet.payload != step.payload)
        return "expected [" + hex_dump(step.payload) + "], got [" + hex_dump(packet.payload) + "]";
      return {};
    }
    case Kind::Close:
      peer.close();
      return {};
    case Kind::CloseWithReset:
      peer.close_with_reset();
      return {};
    case Kind::WaitClosed:
      return peer.read_to_close(nullptr);
    case Kind::ReadUntilClosed: {
      ReceivedPacket received;
      auto problem = peer.read_to_close(&received.payload);
      record.push_back(std::move(received));
      return problem;
    }
    case Kind::ExpectSilence:
      return peer.expect_silence(step.pause);
    case Kind::StartTls:
      return peer.start_tls(*step.tls);
    case Kind::ExpectTlsRecord: {
      constexpr std::size_t record_header_length = 5;
      ReceivedPacket record_bytes;
      if (auto problem = peer.read_exact(record_header_length, record_bytes.payload);
          !problem.empty())
        return problem;
      const std::size_t length = (record_bytes.payload[3] << 8) | record_bytes.payload[4];
      Bytes body;
      if (auto problem = peer.read_exact(length, body); !problem.empty()) return problem;
      client::append_bytes(record_bytes.payload, body);
      record.push_back(std::move(record_bytes));
      return {};
    }
    case Kind::Pause:
      std::this_thread::sleep_for(step.pause);
      return {};
  }
  return "unknown step";
}

}  // namespace

// ---- Script ----

Script& Script::send_packet(std::uint8_t seq, ByteView payload) {
  // The view is copied because the script runs later on another thread, when the caller's bytes
  // may be gone.
  steps_.push_back({Kind::SendPacket, seq, Bytes(payload.begin(), payload.end())});
  return *this;
}

Script& Script::send_raw(ByteView bytes) {
  steps_.push_back({Kind::SendRaw, 0, Bytes(bytes.begin(), bytes.end())});
  return *this;
}

Script& Script::expect_packet() {
  steps_.push_back({Kind::ExpectPacket});
  return *this;
}

Script& Script::expect_packet(std::uint8_t seq, ByteView payload) {
  steps_.push_back({Kind::ExpectPacket, seq, Bytes(payload.begin(), payload.end()), true});
  return *this;
}

Script& Script::expect_raw(std::size_t count) {
  // The zeros just carry the length for run_step(); they are not an expected value.
  steps_.push_back({Kind::ExpectRaw, 0, Bytes(count, 0)});
  return *this;
}

Script& Script::expect_raw(ByteView bytes) {
  steps_.push_back({Kind::ExpectRaw, 0, Bytes(bytes.begin(), bytes.end()), true});
  return *this;
}

Script& Script::pause(std::chrono::milliseconds duration) {
  steps_.push_back({.kind = Kind::Pause, .pause = duration});
  return *this;
}

Script& Script::expect_silence(std::chrono::milliseconds duration) {
  steps_.push_back({.kind = Kind::ExpectSilence, .pause = duration});
  return *this;
}

Script& Script::read_until_closed() {
  steps_.push_back({Kind::ReadUntilClosed});
  return *this;
}

Script& Script::close() {
  steps_.push_back({Kind::Close});
  return *this;
}

Script& Script::close_with_reset() {
  steps_.push_back({Kind::CloseWithReset});
  return *this;
}

Script& Script::wait_closed() {
  steps_.push_back({Kind::WaitClosed});
  return *this;
}

Script& Script::start_tls(std::shared_ptr<const TlsServerIdentity> identity) {
  Step step{Kind::StartTls};
  step.tls = std::move(identity);
  steps_.push_back(std::move(step));
  return *this;
}

Script& Script::expect_tls_record() {
  steps_.push_back({Kind::ExpectTlsRecord});
  return *this;
}

Script Script::first(std::size_t count) const {
  Script out;
  // A count past the end keeps the whole script: first(9) of four steps gives all four.
  out.steps_.assign(steps_.begin(), steps_.begin() + std::min(count, steps_.size()));
  return out;
}

// ---- ScriptedServer ----

struct ScriptedServer::State {
  int listen_fd = -1;
  int cancel_fd = -1;
  std::uint16_t port = 0;
  std::string socket_path;
  std::chrono::milliseconds timeout{};
  std::vector<Script> scripts;

  // Written by the threads, read only after they have been joined.
  std::vector<std::vector<ReceivedPacket>> packets;
  // One slot per script, empty while nothing has gone wrong on that connection.
  std::vector<std::string> failures;
  std::string accept_failure;
  std::size_t accepted = 0;

  std::thread acceptor;
  std::optional<ScriptOutcome> outcome;

  ~State() {
    // The threads use both descriptors, so they are woken and joined before anything is closed.
    // Nobody reads the eventfd, so it stays readable and a single write wakes the acceptor and all
    // workers. Joining the acceptor is enough, as it joins the workers itself.
    if (acceptor.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(cancel_fd, &one, sizeof one);
      acceptor.join();
    }
    close_listener();
    if (cancel_fd >= 0) ::close(cancel_fd);
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
  }

  void close_listener() {
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
  }

  // Runs on a worker thread and writes to the slots of its own index, so the workers need no lock.
  // It stops at the first failing step, and the Peer closes the socket on the way out, so the
  // client sees an end instead of waiting.
  void run_connection(std::size_t index, int fd) {
    Peer peer(fd, cancel_fd, timeout);
    const auto& steps = scripts[index].steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::string problem = run_step(steps[i], peer, packets[index]);
      if (!problem.empty()) {
        failures[index] = "connection " + std::to_string(index) + ", step " + std::to_string(i) +
                          " (" + kind_name(steps[i].kind) + "): " + problem;
        return;
      }
    }
  }

  void accept_all() {
    std::vector<std::thread> workers;
    // The index moves on after a successful accept, so scripts are matched to clients in the order
    // they are accepted. A retry waits for the same script again, with a fresh timeout.
    for (std::size_t index = 0; index < scripts.size();) {
      switch (wait_for(listen_fd, POLLIN, cancel_fd, timeout)) {
        case WaitResult::Ready:
          break;
        case WaitResult::TimedOut:
          accept_failure = "connection " + std::to_string(index) + ": no client connected within " +
                           std::to_string(timeout.count()) + " ms";
          break;
        case WaitResult::Cancelled:
          accept_failure = "connection " + std::to_string(index) + ": cancelled before accept";
          break;
        case WaitResult::Failed:
          accept_failure = errno_text("poll");
          break;
      }
      // The breaks above leave just the switch; this one leaves the loop.
      if (!accept_failure.empty()) break;
      // The client may have gone between poll() and this call, and a blocking listener would then
      // hang here. The flags are given again because accepted sockets do not inherit them from the
      // listener on Linux.
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
          continue;
        accept_failure = errno_text("accept");
        break;
      }
      accepted = index + 1;
      workers.emplace_back([this, index, fd] { run_connection(index, fd); });
      ++index;
    }
    // Connections beyond the scripted ones are refused rather than left waiting forever.
    close_listener();
    // Runs after a failed accept too, so connections already accepted finish their scripts and no
    // thread outlives the acceptor.
    for (auto& worker : workers) worker.join();
  }
};

namespace {

std::expected<std::unique_ptr<ScriptedServer::State>, std::string> new_state(
    int domain, std::vector<Script> scripts, std::chrono::milliseconds timeout) {
  auto state = std::make_unique<ScriptedServer::State>();
  state->timeout = timeout;
  // The result vectors get their final size before `scripts` is moved from and before any thread
  // starts. Resizing them later would move slots that workers are writing to.
  state->packets.resize(scripts.size());
  state->failures.resize(scripts.size());
  state->scripts = std::move(scripts);
  state->cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->cancel_fd < 0) return std::unexpected(errno_text("eventfd"));
  state->listen_fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->listen_fd < 0) return std::unexpected(errno_text("socket"));
  return state;
}

}  // namespace

std::expected<ScriptedServer, std::string> ScriptedServer::listen_tcp(
    std::vector<Script> connections, std::chrono::milliseconds step_timeout) {
  auto state = new_state(AF_INET, std::move(connections), step_timeout);
  if (!state) return std::unexpected(state.error());
  State& s = **state;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so tests running at once do not collide.
  address.sin_port = 0;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(errno_text("bind"));
  if (::listen(s.listen_fd, listen_backlog) != 0) return std::unexpected(errno_text("listen"));
  socklen_t length = sizeof address;
  if (::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(errno_text("getsockname"));
  s.port = ntohs(address.sin_port);
  // Started last, when the listener is ready and the port is stored. On the earlier error returns
  // there is no thread to join, and State's destructor just closes the descriptors.
  s.acceptor = std::thread([&s] { s.accept_all(); });
  return ScriptedServer(std::move(*state));
}

std::expected<ScriptedServer, std::string> ScriptedServer::listen_tcp(Script script) {
  return listen_tcp(std::vector<Script>{std::move(script)});
}

std::expected<ScriptedServer, std::string> ScriptedServer::listen_unix(
    std::string path, std::vector<Script> connections, std::chrono::milliseconds step_timeout) {
  sockaddr_un address{};
  // The path must leave room for its terminating zero byte; with the 108 bytes Linux has here, 107
  // characters still fit.
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return std::unexpected("unusable socket path: " + path);
  auto state = new_state(AF_UNIX, std::move(connections), step_timeout);
  if (!state) return std::unexpected(state.error());
  State& s = **state;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  // bind() fails if the path already exists, which is why a socket file left by an earlier run is
  // unlinked first.
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(errno_text("bind"));
  // Stored once bind() has succeeded, so the destructor removes a socket file made here and not
  // one it failed to replace.
  s.socket_path = std::move(path);
  if (::listen(s.listen_fd, listen_backlog) != 0) return std::unexpected(errno_text("listen"));
  s.acceptor = std::thread([&s] { s.accept_all(); });
  return ScriptedServer(std::move(*state));
}

std::expected<ScriptedServer, std::string> ScriptedServer::listen_unix(std::string path,
                                                                       Script script) {
  return listen_unix(std::move(path), std::vector<Script>{std::move(script)});
}

ScriptedServer::ScriptedServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScriptedServer::ScriptedServer(ScriptedServer&&) noexcept = default;
ScriptedServer& ScriptedServer::operator=(ScriptedServer&&) noexcept = default;
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
ScriptedServer::~ScriptedServer() = default;

std::uint16_t ScriptedServer::port() const {
  return state_->port;
}

const std::string& ScriptedServer::socket_path() const {
  return state_->socket_path;
}

ScriptOutcome ScriptedServer::finish() {
  State& s = *state_;
  // A repeated call returns the stored outcome.
  if (s.outcome) return *s.outcome;
  // Waits without cancelling, so scripts still in progress run to their end or to a step's
  // timeout.
  if (s.acceptor.joinable()) s.acceptor.join();
  ScriptOutcome outcome;
  // With three scripts and two clients this keeps two entries, and the missing third client is
  // reported through accept_failure.
  outcome.packets.assign(s.packets.begin(), s.packets.begin() + s.accepted);
  auto add_line = [&outcome](const std::string& line) {
    if (line.empty()) return;
    if (!outcome.failures.empty()) outcome.failures += '\n';
    outcome.failures += line;
  };
  // Failures come in connection order, whichever thread failed first, with the acceptor's own
  // failure last.
  for (const auto& failure : s.failures) add_line(failure);
  add_line(s.accept_failure);
  s.outcome = outcome;
  return outcome;
}

}  // namespace quillpost::test
