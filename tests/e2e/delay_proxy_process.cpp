/*
 * Runs the delay proxy as a child process and learns its port from the line it prints into a pipe.
 * The constructor asks for port 0 and keeps the port that comes back; restart() asks for that same
 * port again, so clients can reconnect to the address they know.
 */
#include "e2e/delay_proxy_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "e2e/relay_harness.hpp"

namespace quillpost::test {

DelayProxy::DelayProxy(const MariaDbServer& server, std::chrono::microseconds delay)
    : server_(server), delay_(delay) {
  port_ = start(0);
}

void DelayProxy::restart() {
  process_->kill(SIGKILL);
  // The old process must be gone first: it holds the port until it ends.
  process_->wait();
  process_.reset();
  // The proxy sets SO_REUSEADDR: its port is free again at once, whatever its connections left.
  if (start(port_) != port_) throw std::runtime_error("the delay proxy moved to another port");
}

std::uint16_t DelayProxy::start(std::uint16_t port) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  ProcessOptions options;
  options.program = QUILLPOST_DELAY_PROXY;
  options.arguments = {"-d",        std::to_string(delay_.count()), "-l", std::to_string(port),
                       "127.0.0.1", std::to_string(server_.port)};
  // The child writes here. The parent closes its own copy after the start, so a proxy that dies
  // gives end of file at once.
  options.stdout_fd = fds[1];
  try {
    process_.emplace(Process::start(options));
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  // It prints its port once it listens.
  std::string line;
  char buffer[16];
  pollfd ready{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    const int limit_ms = std::chrono::milliseconds(e2e_step_limit).count();
    const int polled = ::poll(&ready, 1, limit_ms);
    if (polled < 0 && errno == EINTR) continue;
    // A timeout counts as 0 bytes, like end of file, and both end in the throw below.
    const ssize_t got = polled > 0 ? ::read(fds[0], buffer, sizeof buffer) : 0;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fds[0]);
      throw std::runtime_error("the delay proxy did not say where it listens");
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  // Parsing stops at the newline: "40123\n" gives 40123.
  return static_cast<std::uint16_t>(std::stoul(line));
}

}  // namespace quillpost::test
