#include "main/service.hpp"

#include <cstdlib>
#include <optional>

#include "client/pool/connection_pool.hpp"
#include "main/exit_report/fatal_output.hpp"
#include "main/exit_report/report_contexts.hpp"
#include "main/relay_loop.hpp"
#include "main/relay_socket.hpp"
#include "main/service/service_notifier.hpp"
#include "main/service/stop_signals.hpp"

namespace quillpost {

namespace {

// Tells the service manager why the service is about to end, then hands the report on.
std::unexpected<ErrorReport> stopping(ServiceNotifier& notifier, ErrorReport report) {
  notifier.stopping(report.summary());
  return std::unexpected(std::move(report));
}

}  // namespace

std::expected<void, ErrorReport> serve(const Options& options, std::string_view program_name) {
  ServiceNotifier notifier = ServiceNotifier::from_environment();
  std::optional<client::ConnectionPool> pool;
  if (auto created = client::ConnectionPool::create(options.connection_string, program_name);
      created) {
    pool.emplace(std::move(*created));
  } else {
    return stopping(notifier, ErrorReport::with_context(pool_creation_context, created.error()));
  }

  // Bound, or taken from the service manager, only once the pool works: a server that cannot
  // be reached leaves the port free.
  auto socket = open_relay_socket(options);
  if (!socket) return stopping(notifier, std::move(socket.error()));
  // The service manager keeps a socket it passed in open across restarts: a relay that
  // stops between datagrams loses none. A socket of its own would lose its queue either
  // way, so there the signals keep their default action.
  std::optional<StopSignals> stop;
  if (socket->adopted()) {
    auto caught = StopSignals::catch_signals();
    if (!caught) {
      return stopping(notifier,
                      ErrorReport::with_context(socket_bind_context, SystemError{caught.error()}));
    }
    stop.emplace(std::move(*caught));
  }
  notifier.watch_kernel_drops(socket->native_handle(), kernel_drop_count);
  notifier.ready(socket->local_port(), pool->open_count());

  const LoopEnd end = RelayLoop(*socket, *pool, notifier, stop ? &*stop : nullptr).run();
  if (const auto* output = std::get_if<OutputFailure>(&end)) {
    report_failed_output(output->stream, output->error_number);
    notifier.stopping(failed_output_text(output->stream, output->error_number));
    socket->close();
    pool.reset();
    std::exit(exit_status_output_failed);
  }
  if (const auto* stopped = std::get_if<StopRequested>(&end)) {
    notifier.stopping_on_signal(stopped->signal_number);
    socket->close();
    // Each idle connection is sent COM_QUIT.
    pool.reset();
    return {};
  }
  auto report = stopping(
      notifier, std::holds_alternative<ReceiveFailure>(end)
                    ? ErrorReport::from(SystemError{std::get<ReceiveFailure>(end).error_number})
                    : ErrorReport::from(std::get<client::ClientError>(end)));
  socket->close();
  pool.reset();
  return report;
}

}  // namespace quillpost
