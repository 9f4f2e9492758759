// The addresses that failed a new connection a short while ago, tried after the others.
//
// A name may stand for several servers, and one of them may be silent or dead: with a
// connect limit, each new connection would wait out that limit on the same address before
// it reaches a healthy one, so a pool of ten pays for it ten times. An address that fails is
// therefore tried last by the opens that follow, for a while; after that it takes its place
// in the resolver's order again, so that a server that came back is used as before. Apart
// from that the order stays the resolver's: nothing else is reordered, and an address that
// failed is still tried when the others fail too.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "client/transport/endpoint.hpp"

namespace quillpost::client {

class PacketStream;

using FailureTime = std::chrono::steady_clock::time_point;

// How long a failed address is tried after the others. Long enough to cover a pool's start
// and a burst of reconnects, short enough that a restarted node soon gets its share again.
inline constexpr std::chrono::seconds failed_address_span{30};
// How many failed addresses are kept; when more fail, the one that failed longest ago is
// forgotten. A cluster behind one name has a handful of nodes, each with one or two addresses.
inline constexpr std::size_t failed_address_capacity = 16;

struct FailedAddress {
  Endpoint endpoint;
  FailureTime failed_at;
};

// The resolved candidates in the order to try them at `now`: first those without a failure
// in the last failed_address_span, then those with one, each group in the resolver's order.
std::vector<Endpoint> order_candidates(std::span<const Endpoint> resolved,
                                       std::span<const FailedAddress> failures, FailureTime now);

// The failures seen by the opens of one pool. Opens and the connections' users may run on
// different threads, so every call takes the memory's own lock, briefly.
class AddressMemory {
 public:
  // Counts the address as failed at `now`; an address already remembered is counted from
  // `now` again.
  void remember(const Endpoint& endpoint, FailureTime now = std::chrono::steady_clock::now());
  // The same for the address a TCP stream connected to. A stream over a Unix socket has no
  // address to avoid, and is not remembered.
  void remember(const PacketStream& stream, FailureTime now = std::chrono::steady_clock::now());

  // order_candidates over what is remembered.
  std::vector<Endpoint> order(std::span<const Endpoint> resolved,
                              FailureTime now = std::chrono::steady_clock::now()) const;

 private:
  mutable std::mutex lock_;
  std::array<FailedAddress, failed_address_capacity> failures_{};
  std::size_t count_ = 0;
};

}  // namespace quillpost::client
