// A listener of the test's own that stands in for a server that accepts connections and
// then fails the login, in one of the ways a dying, frozen or overloaded server does.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client/transport/socket.hpp"

namespace quillpost::test {

enum class LoginFailure {
  ResetAtOnce,         // accepts, then closes with SO_LINGER 0: the client reads a reset
  CloseAtOnce,         // accepts, then closes: the client reads the end of the stream
  ResetAfterResponse,  // sends a greeting, reads the login response, then resets
  Silent,              // accepts and never sends a byte
  TooManyConnections,  // answers with the server's ERR 1040 instead of a greeting
};

class FailingListener {
 public:
  // Listens on address:port (an IPv4 or IPv6 literal); throws when it cannot.
  FailingListener(const std::string& address, std::uint16_t port, LoginFailure failure);
  FailingListener(const FailingListener&) = delete;
  FailingListener& operator=(const FailingListener&) = delete;
  ~FailingListener();

  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void serve();
  void fail_login(client::Socket connection);

  client::Socket listener_;
  LoginFailure failure_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<client::Socket> held_;  // the silent connections, open until the end
  std::thread thread_;
};

}  // namespace quillpost::test
