/*
 * Decides whether two stored socket addresses stand for the same server. The families must agree
 * first; IPv4 and IPv6 addresses are then compared field by field, and whatever is left by its
 * length and raw bytes.
 */
#include "client/transport/endpoint.hpp"

#include <netinet/in.h>

#include <cstring>

namespace quillpost::client {

bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  if (a.address.ss_family != b.address.ss_family) return false;
  // Both lengths must cover the family's structure before its fields are read; a shorter address
  // falls through to the byte comparison at the end.
  if (a.address.ss_family == AF_INET && a.length >= sizeof(sockaddr_in) &&
      b.length >= sizeof(sockaddr_in)) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a.address);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b.address);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.address.ss_family == AF_INET6 && a.length >= sizeof(sockaddr_in6) &&
      b.length >= sizeof(sockaddr_in6)) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a.address);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b.address);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  // Anything else the resolver never gives: the same bytes or not.
  return a.length == b.length && a.length <= sizeof a.address &&
         std::memcmp(&a.address, &b.address, a.length) == 0;
}

}  // namespace quillpost::client
