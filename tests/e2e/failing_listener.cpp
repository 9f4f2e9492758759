/*
 * Accepts TCP connections on a background thread and ends each login in the one way chosen at
 * construction. The constructor listens before it starts the thread, so clients can connect as
 * soon as it returns. serve() takes one connection at a time and hands its socket to fail_login(),
 * which owns it from then on.
 */
#include "e2e/failing_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "client/transport/tcp_connect.hpp"
#include "support/server_packets.hpp"

namespace quillpost::test {

namespace {

// How long the listener waits for the client's login response.
constexpr timeval response_limit{10, 0};

void send_packet(int fd, std::uint8_t seq, const Bytes& payload) {
  // The header is the payload's length in three bytes, lowest first, then the sequence number: 300
  // bytes give 2C 01 00.
  Bytes packet{static_cast<std::uint8_t>(payload.size()),
               static_cast<std::uint8_t>(payload.size() >> 8),
               static_cast<std::uint8_t>(payload.size() >> 16), seq};
  packet.insert(packet.end(), payload.begin(), payload.end());
  ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
}

// Taking the socket by value closes it on return, after the option is set; with a linger time of 0
// that close sends a reset.
void reset(client::Socket connection) {
  const linger abort_on_close{1, 0};
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

}  // namespace

FailingListener::FailingListener(const std::string& address, std::uint16_t port,
                                 LoginFailure failure)
    : failure_(failure) {
  // An IPv4 or IPv6 literal, read as the client reads one.
  const auto local = client::resolve_endpoints(address, port);
  // Anything but exactly one endpoint leaves listener_ invalid, which the check below turns into
  // the throw.
  if (local && local->size() == 1) {
    listener_ =
        client::Socket(::socket(local->front().address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  const int reuse = 1;
  if (!listener_.valid() ||
      ::setsockopt(listener_.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(listener_.fd(), reinterpret_cast<const sockaddr*>(&local->front().address),
             local->front().length) != 0 ||
      ::listen(listener_.fd(), 64) != 0) {
    throw std::runtime_error("listening on " + address + ":" + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  thread_ = std::thread(&FailingListener::serve, this);
}

FailingListener::~FailingListener() {
  stopping_ = true;
  // The thread uses listener_ and held_, so it must end before they are destroyed.
  thread_.join();
}

void FailingListener::serve() {
  while (!stopping_) {
    pollfd entry{listener_.fd(), POLLIN, 0};
    // Waiting 20 ms at most lets the loop notice stopping_ when no client comes.
    if (::poll(&entry, 1, 20) <= 0) continue;
    client::Socket connection(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    // Counted before the failure is played, so a client that has seen it is already in accepted().
    ++accepted_;
    fail_login(std::move(connection));
  }
}

void FailingListener::fail_login(client::Socket connection) {
  switch (failure_) {
    case LoginFailure::ResetAtOnce:
      reset(std::move(connection));
      return;
    case LoginFailure::CloseAtOnce:
      return;
    case LoginFailure::ResetAfterResponse: {
      send_packet(connection.fd(), 0, greeting());
      ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &response_limit,
                   sizeof response_limit);
      // The bytes are not looked at; the read only delays the reset until the client has answered
      // or the limit has passed.
      std::uint8_t response[1024];
      ::recv(connection.fd(), response, sizeof response, 0);
      reset(std::move(connection));
      return;
    }
    case LoginFailure::Silent:
      // Kept open, since letting the socket go would show the client an end of stream.
      held_.push_back(std::move(connection));
      return;
    case LoginFailure::TooManyConnections:
      // Sequence number 0, because this packet takes the greeting's place as the first one.
      send_packet(connection.fd(), 0, err_packet(1040, "08004", "Too many connections"));
      return;
  }
}

}  // namespace quillpost::test
