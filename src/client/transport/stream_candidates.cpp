/*
 * Works through the ways to reach the server and hands out one connected stream per call. The list
 * is fixed at construction, ordered by the caller's memory of failed addresses. Each next() starts
 * after the last candidate tried, records the addresses that failed to connect in that memory and
 * wraps the socket that succeeded. A caller can go on while remaining() holds, with went_away() to
 * tell whether a failure calls for it.
 */
#include "client/transport/stream_candidates.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "client/transport/unix_connect.hpp"

namespace quillpost::client {

Result<StreamCandidates> StreamCandidates::resolve(const ConnectionOptions& options,
                                                   AddressMemory& failed_addresses) {
  if (options.socket) return StreamCandidates(options, {}, failed_addresses);
  auto endpoints = resolve_endpoints(host_text(options.host), options.port);
  if (!endpoints) return fail(tcp_connect_error(options, std::move(endpoints.error())));
  if (endpoints->empty())
    return fail(tcp_connect_error(options, IoError::from_message(IoMessage::NoAddress)));
  return StreamCandidates(options, std::move(*endpoints), failed_addresses);
}

StreamCandidates::StreamCandidates(const ConnectionOptions& options,
                                   std::vector<Endpoint> endpoints, AddressMemory& failed_addresses)
    : options_(&options),
      failed_addresses_(&failed_addresses),
      endpoints_(failed_addresses.order(endpoints)) {}

std::size_t StreamCandidates::count() const {
  return options_->socket ? 1 : endpoints_.size();
}

bool StreamCandidates::remaining() const {
  return tried_ < count();
}

Result<PacketStream> StreamCandidates::next() {
  if (options_->socket) {
    // Counted before the connect, so the single path is used up whether or not it succeeds.
    tried_ = count();
    auto socket = connect_unix(*options_->socket);
    if (!socket) return fail(std::move(socket.error()));
    return PacketStream::adopt(std::move(*socket), StreamKind::UnixSocket);
  }

  const auto untried = std::span<const Endpoint>(endpoints_).subspan(std::min(tried_, count()));
  auto connected = connect_first(untried, options_->tcp_connect_timeout_ms);
  // The index counts within `untried`, and the addresses before it have failed: index 2 means two
  // to remember. Without a connection, all of them are.
  const std::size_t failed = connected ? connected->index : untried.size();
  for (const Endpoint& endpoint : untried.first(failed)) failed_addresses_->remember(endpoint);
  if (!connected) {
    tried_ = count();
    return fail(tcp_connect_error(*options_, std::move(connected.error())));
  }
  // With tried_ at 1 and index 2, two addresses were passed over and a third was taken, so tried_
  // becomes 4.
  tried_ += connected->index + 1;
  if (auto set = apply_tcp_options(connected->socket.fd(), *options_); !set) {
    tried_ = count();
    return fail(tcp_connect_error(*options_, std::move(set.error())));
  }
  // The deadline of the connect is handed on for the greeting, so both share one time allowance.
  return PacketStream::adopt_tcp(std::move(connected->socket), untried[connected->index],
                                 connected->deadline);
}

bool went_away(const ClientError& error) {
  if (const IoError* io = error.io_error())
    return *io == IoError::from_message(IoMessage::ServerDisconnected);
  if (const CodecError* codec = error.codec_error()) {
    const auto& io = codec->io_error();
    // A system error on the socket (reset, broken pipe, TCP_USER_TIMEOUT), or the end of
    // the stream inside a packet.
    return codec->which() == CodecError::Case::Io && io &&
           (io->os_error() || *io == IoError::from_message(IoMessage::BytesRemainingOnStream));
  }
  // PacketStream::receive() gives this error when the greeting misses its deadline.
  if (const DriverError* driver = error.driver_error())
    return driver->which() == DriverError::Case::ConnectTimeout;
  return false;
}

}  // namespace quillpost::client
