#include "client/transport/socket.hpp"

#include <unistd.h>

namespace quillpost::client {

void Socket::reset() {
  // close() is not retried on EINTR: on Linux the descriptor is released either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quillpost::client
