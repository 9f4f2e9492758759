/*
 * Binds a UDP socket to a port the kernel picks, keeps it open for the object's lifetime so that
 * datagrams queue between relays, and rewrites a relay's launch options to inherit it.
 */
#include "e2e/held_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillpost::test {

namespace {

[[noreturn]] void fail_with_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

HeldSocket::HeldSocket(std::optional<int> queue_bytes)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) fail_with_errno("socket");
  if (queue_bytes &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &*queue_bytes, sizeof *queue_bytes) != 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*queue_bytes, sizeof *queue_bytes) != 0) {
    fail_with_errno("setting the receive queue's size");
  }
  // The port stays zero, so bind picks a free one and getsockname writes it back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A throwing constructor skips the destructor, so the descriptor is closed here; close may
    // overwrite errno, hence the copy.
    const int error = errno;
    ::close(fd_);
    errno = error;
    fail_with_errno("binding a UDP socket");
  }
  port_ = ntohs(address.sin_port);
}

HeldSocket::~HeldSocket() {
  ::close(fd_);
}

std::vector<std::string> HeldSocket::take_queued() {
  std::vector<std::string> datagrams;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // An empty queue ends the loop here, as does another error; a zero-length datagram gives 0 and
    // is kept as an empty string.
    if (got < 0) return datagrams;
    datagrams.emplace_back(buffer, static_cast<std::size_t>(got));
  }
}

ProcessOptions socket_activated(ProcessOptions relay, const HeldSocket& socket) {
  ProcessOptions options = relay;
  options.program = "/bin/sh";
  options.argv0.reset();
  // exec keeps the shell's process ID, so $$ names the relay; $0 is its program, $@ its arguments.
  options.arguments = {"-c", "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" \"$@\"",
                       relay.program};
  options.arguments.insert(options.arguments.end(), relay.arguments.begin(), relay.arguments.end());
  options.passed_fd = socket.fd();
  return options;
}

}  // namespace quillpost::test
