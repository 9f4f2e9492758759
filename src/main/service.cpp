#include "main/service.hpp"

#include <cstdlib>
#include <optional>

#include "client/pool/connection_pool.hpp"
#include "main/fatal_output.hpp"
#include "main/relay_loop.hpp"
#include "main/report_contexts.hpp"
#include "main/udp_socket.hpp"

namespace quillpost {

ErrorReport serve(const Options& options, std::string_view program_name) {
  std::optional<client::ConnectionPool> pool;
  if (auto created = client::ConnectionPool::create(options.connection_string, program_name);
      created) {
    pool.emplace(std::move(*created));
  } else {
    return ErrorReport::with_context(pool_creation_context, created.error());
  }

  // Bound only once the pool works, so a server that cannot be reached leaves the port free.
  auto socket = UdpSocket::bind_any(options.port);
  if (!socket) return ErrorReport::with_context(socket_bind_context, SystemError{socket.error()});

  const LoopEnd end = RelayLoop(*socket, *pool).run();
  if (const auto* output = std::get_if<OutputFailure>(&end)) {
    report_failed_output(output->stream, output->error_number);
    socket->close();
    pool.reset();
    std::exit(exit_status_output_failed);
  }
  ErrorReport report =
      std::holds_alternative<ReceiveFailure>(end)
          ? ErrorReport::from(SystemError{std::get<ReceiveFailure>(end).error_number})
          : ErrorReport::from(std::get<client::ClientError>(end));
  socket->close();
  pool.reset();
  return report;
}

}  // namespace quillpost
