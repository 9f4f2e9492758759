// Opening a Unix-domain stream socket to the server.
#pragma once

#include <string>

#include "client/error/client_error.hpp"
#include "client/transport/socket.hpp"

namespace quillpost::client {

// Connects to `path` with no time limit. A failed connect is the driver's could-not-connect
// error naming the path as configured.
Result<Socket> connect_unix(const std::string& path);

}  // namespace quillpost::client
