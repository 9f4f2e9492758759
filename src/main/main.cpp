// Entry point. Until the connection pool exists this only validates the configuration and then
// waits, so that what the process exposes about itself can be inspected.
#include <unistd.h>

#include "client/options/connection_options.hpp"
#include "main/command_line.hpp"
#include "main/error_report.hpp"
#include "main/password_scrub.hpp"
#include "main/report_contexts.hpp"

int main(int argc, char** argv) {
  const quillpost::ParsedCommandLine command_line =
      quillpost::parse_process_command_line(argc, argv);
  // Before anything slow happens: the password must not stay visible in the process list.
  quillpost::scrub_password_arguments(argc, argv, command_line.connection_string_at);

  auto connection_options =
      quillpost::client::ConnectionOptions::parse(command_line.options.connection_string);
  if (!connection_options) {
    quillpost::exit_with_report(quillpost::ErrorReport::with_context(
        quillpost::pool_creation_context, connection_options.error()));
  }
  for (;;) ::pause();
}
