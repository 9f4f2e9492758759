// Arbitrary bytes as everything a server says in a login or in the reply to one query.
//
// Input: [mode] server bytes...
//   mode bit 0: 0 = login (greeting and authentication), 1 = query and drain
//   mode bit 1: compressed stream (query only)
//   mode bit 2: the stream counts as a Unix-domain socket (the clear-text full path)
//   mode bit 3: secure_auth off; bit 4: enable_cleartext_plugin on; bit 5: empty password
// The server bytes wait in a socketpair whose other end is then shut, so every exchange
// ends: with success, or with a ClientError once the bytes run out or stop making sense.
// Invariants: a failed query leaves no reply; a drained reply is done and stays done; an
// error's text is in the layout "{Kind} { ... }".
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/packet/server_connection.hpp"
#include "client/query/query_reply.hpp"
#include "client/transport/packet_stream.hpp"

using namespace quillpost::client;

namespace {

// The whole input must fit the socket's buffer, since nothing reads it concurrently.
constexpr std::size_t max_server_bytes = 65536;

void check_text(const ClientError& error) {
  const std::string text = error.text();
  if (text.size() < 5 || text.find(" { ") == std::string::npos ||
      text.compare(text.size() - 2, 2, " }") != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size - 1 > max_server_bytes) return 0;
  const std::uint8_t mode = data[0];
  ByteView server_bytes(data + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  Socket server_end(fds[1]);
  int buffer = static_cast<int>(2 * max_server_bytes);
  ::setsockopt(server_end.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (!server_bytes.empty() && ::send(server_end.fd(), server_bytes.data(), server_bytes.size(),
                                      MSG_NOSIGNAL) != static_cast<ssize_t>(server_bytes.size()))
    return 0;
  ::shutdown(server_end.fd(), SHUT_WR);

  ConnectionOptions options;
  options.user = "fuzz";
  options.password = (mode & 0x20) ? "" : "secret";
  options.db_name = "db";
  options.secure_auth = !(mode & 0x08);
  options.enable_cleartext_plugin = (mode & 0x10) != 0;
  const StreamKind kind = (mode & 0x04) ? StreamKind::UnixSocket : StreamKind::Tcp;
  ServerConnection connection(options, PacketStream::adopt(Socket(fds[0]), kind));

  if (!(mode & 0x01)) {
    auto logged_in = connection.login();
    if (!logged_in) check_text(logged_in.error());
    return 0;
  }

  if (mode & 0x02) connection.stream().enable_compression();
  auto reply = connection.query("SELECT 1");
  if (!reply) {
    check_text(reply.error());
    return 0;
  }
  while (reply->state() != QueryReply::State::Done) {
    auto row = reply->next_row();
    if (!row) check_text(row.error());
  }
  auto again = reply->next_row();
  if (!again || *again) std::abort();
  return 0;
}
