#include "support/pool_script.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/common/command_bytes.hpp"
#include "client/query/query_reply.hpp"

namespace quillpost::test {

namespace {

using client::COM_PING;
using client::COM_QUERY;
using client::COM_QUIT;
using client::COM_RESET_CONNECTION;

// A BIGINT column, as the server describes @@max_allowed_packet.
constexpr std::uint8_t column_type_longlong = 0x08;
constexpr std::uint16_t charset_binary = 63;

}  // namespace

// A query that fails is not reported here: the connection's id is returned all the same, and the
// failed borrow alone gives 0.
std::uint32_t relay(client::ConnectionPool& pool, std::string_view text) {
  auto connection = pool.borrow();
  EXPECT_TRUE(connection) << connection.error().text();
  if (!connection) return 0;
  auto reply = (*connection)->query(text);
  if (reply) reply->drain();
  return (*connection)->connection_id();
}

std::expected<PoolRun, std::string> run_pool(const std::vector<Script>& scripts,
                                             std::string_view parameters,
                                             const std::vector<std::string_view>& datagrams) {
  auto server = ScriptedServer::listen_tcp(scripts);
  if (!server) return std::unexpected(server.error());
  PoolRun run;
  {
    // The pool lives in this block so that it ends before finish() waits for the scripts. A script
    // ending in quit() waits for COM_QUIT and the close, and would time out if the pool were still
    // alive.
    auto pool = client::ConnectionPool::create(pool_url(*server, parameters));
    if (!pool) return std::unexpected(pool.error().text());
    for (std::string_view text : datagrams) run.connection_ids.push_back(relay(*pool, text));
    run.open_count = pool->open_count();
    run.idle_count = pool->idle_count();
  }
  run.failures = server->finish().failures;
  return run;
}

std::string pool_url(std::uint16_t port, std::string_view parameters) {
  std::string url = "mysql://";
  url += pool_test_user;
  url += ':';
  url += pool_test_password;
  url += "@127.0.0.1:";
  url += std::to_string(port);
  url += '/';
  url += pool_test_database;
  url += "?prefer_socket=false";
  // With "pool_min=3" the URL ends in "?prefer_socket=false&pool_min=3"; without parameters no
  // stray '&' is left.
  if (!parameters.empty()) {
    url += '&';
    url += parameters;
  }
  return url;
}

std::string pool_url(const ScriptedServer& server, std::string_view parameters) {
  return pool_url(server.port(), parameters);
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is 0, so the kernel picks a free one and getsockname() reads it back.
  // If any of these calls fails, port_ stays 0.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

PoolScript::PoolScript(const GreetingFields& greeting) {
  // The greeting is packet 0 and the login packet 1, so the OK that ends the login carries 2.
  script_.send_packet(0, test::greeting(greeting)).expect_packet().send_packet(2, ok_packet());
  setup();
}

PoolScript PoolScript::greeting_only(const GreetingFields& greeting) {
  PoolScript out{NoSteps{}};
  out.script_.send_packet(0, test::greeting(greeting));
  return out;
}

PoolScript& PoolScript::setup() {
  // A command starts again at sequence number 0 and the answer counts on from 1: column count,
  // definition, EOF, row, EOF.
  script_.expect_packet(0, command_packet(COM_QUERY, "SELECT @@max_allowed_packet"))
      .send_packet(1, column_count_packet(1))
      .send_packet(2, column_definition({.name = "@@max_allowed_packet",
                                         .character_set = charset_binary,
                                         .column_length = 20,
                                         .type = column_type_longlong}))
      .send_packet(3, eof_packet())
      .send_packet(4, text_row({"67108864"}))
      .send_packet(5, eof_packet());
  return *this;
}

PoolScript& PoolScript::ping() {
  script_.expect_packet(0, command_packet(COM_PING)).send_packet(1, ok_packet());
  return *this;
}

PoolScript& PoolScript::ping(std::chrono::milliseconds answer_after) {
  script_.expect_packet(0, command_packet(COM_PING)).pause(answer_after);
  script_.send_packet(1, ok_packet());
  return *this;
}

PoolScript& PoolScript::reset(std::chrono::milliseconds answer_after) {
  script_.expect_packet(0, command_packet(COM_RESET_CONNECTION)).pause(answer_after);
  script_.send_packet(1, ok_packet());
  return *this;
}

PoolScript& PoolScript::query(std::string_view text) {
  script_.expect_packet(0, command_packet(COM_QUERY, text)).send_packet(1, ok_packet());
  return *this;
}

PoolScript& PoolScript::reset() {
  script_.expect_packet(0, command_packet(COM_RESET_CONNECTION)).send_packet(1, ok_packet());
  return *this;
}

PoolScript& PoolScript::quit() {
  // The server does not answer COM_QUIT, so the next thing to see is the end of the stream.
  script_.expect_packet(0, command_packet(COM_QUIT)).wait_closed();
  return *this;
}

PoolScript& PoolScript::send(std::uint8_t seq, ByteView payload) {
  script_.send_packet(seq, payload);
  return *this;
}

PoolScript& PoolScript::expect(std::uint8_t seq, ByteView payload) {
  script_.expect_packet(seq, payload);
  return *this;
}

PoolScript& PoolScript::expect_any() {
  script_.expect_packet();
  return *this;
}

PoolScript& PoolScript::send_raw(ByteView bytes) {
  script_.send_raw(bytes);
  return *this;
}

PoolScript& PoolScript::close_with_reset() {
  script_.close_with_reset();
  return *this;
}

PoolScript& PoolScript::close() {
  script_.close();
  return *this;
}

// The default opening has nine steps, three for the login and six from setup(), so cut_after(3)
// closes right after the login's OK.
Script PoolScript::cut_after(std::size_t count) const {
  Script out = script_.first(count);
  out.close();
  return out;
}

}  // namespace quillpost::test
