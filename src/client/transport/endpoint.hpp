// One TCP address of the server, port included.
#pragma once

#include <sys/socket.h>

namespace quillpost::client {

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Whether two endpoints name the same server: family, address and port (and for IPv6 the
// scope of a link-local address). Bytes the family does not use, and the IPv6 flow label,
// play no part, so that an address read back from the resolver later still matches.
bool same_endpoint(const Endpoint& a, const Endpoint& b);

}  // namespace quillpost::client
