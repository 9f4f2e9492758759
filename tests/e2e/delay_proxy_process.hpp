// The benchmarks' delay proxy (bench/delay_proxy.c) in front of the private server's TCP port,
// for tests that break every connection through it at once by killing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/mariadb.hpp"
#include "support/process.hpp"

namespace quillpost::test {

class DelayProxy {
 public:
  // Starts the proxy, holding each chunk for `delay` each way, and waits until it listens on
  // 127.0.0.1. Throws when it does not.
  DelayProxy(const MariaDbServer& server, std::chrono::microseconds delay);
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // Kills the proxy with SIGKILL, so that the system closes both sides of every connection
  // through it, and starts it again on the same port.
  void restart();

 private:
  // Starts the proxy on `port` (0: one the system picks) and returns the port it listens on.
  std::uint16_t start(std::uint16_t port);

  const MariaDbServer& server_;
  std::chrono::microseconds delay_;
  std::optional<Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace quillpost::test
