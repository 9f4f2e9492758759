// Opening the stream to the server one candidate at a time.
//
// A host name may stand for several servers (the nodes of a cluster behind one name). A
// failed connect passes over its address at once, but a server can also accept and then go
// away while the login above this layer runs: a node that is dying resets the connection, a
// frozen one never greets. The login then asks for the next candidate, so that such a server
// costs one address and not the whole connection. Each address that failed is remembered, so
// that the next opens try it after the others for a while (address_memory.hpp) instead of
// paying for it again.
#pragma once

#include <cstddef>
#include <vector>

#include "client/error/client_error.hpp"
#include "client/options/connection_options.hpp"
#include "client/transport/address_memory.hpp"
#include "client/transport/packet_stream.hpp"
#include "client/transport/tcp_connect.hpp"

namespace quillpost::client {

class StreamCandidates {
 public:
  // The socket path alone, or the addresses of the host in the resolver's order, those that
  // `failed_addresses` holds as failed lately moved after the others. A resolver failure, or
  // a name without addresses, is the driver's connect error. `options` and
  // `failed_addresses` must outlive the result.
  static Result<StreamCandidates> resolve(const ConnectionOptions& options,
                                          AddressMemory& failed_addresses);
  // These addresses, ordered by `failed_addresses` in the same way, for the TCP settings of
  // `options`.
  StreamCandidates(const ConnectionOptions& options, std::vector<Endpoint> endpoints,
                   AddressMemory& failed_addresses);

  // A stream to the first candidate not tried yet that accepts the connection; candidates
  // whose connect fails are passed over, and remembered as failed. When none is left, the
  // error of the last one tried. A socket option the platform refuses ends the list: every
  // address would refuse it.
  Result<PacketStream> next();
  // Whether a candidate is left after those tried so far.
  bool remaining() const;

 private:
  std::size_t count() const;

  const ConnectionOptions* options_;
  AddressMemory* failed_addresses_;
  std::vector<Endpoint> endpoints_;  // empty for a socket path
  std::size_t tried_ = 0;
};

// Whether a failure on a fresh stream shows that its server went away rather than answered:
// the stream reset or closed under the login, or no greeting within the connect limit. The
// server's ERR packet, a malformed packet or a refusal of the client are not such failures.
bool went_away(const ClientError& error);

}  // namespace quillpost::client
