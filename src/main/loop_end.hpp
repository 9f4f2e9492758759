// Why a relay loop ended.
#pragma once

#include <variant>

#include "client/error/client_error.hpp"
#include "main/exit_report/process_output.hpp"

namespace quillpost {

// The receive failed: the errno.
struct ReceiveFailure {
  int error_number;
};

// A stop signal was caught, and the loop stopped between two datagrams: the signal.
struct StopRequested {
  int signal_number;
};

// Without stop signals a loop ends only on a failure.
using LoopEnd = std::variant<ReceiveFailure, client::ClientError, OutputFailure, StopRequested>;

}  // namespace quillpost
