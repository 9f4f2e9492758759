// Entry point: command line, then the service until it ends on a failure or is stopped.
#include <string_view>

#include "main/command_line/command_line.hpp"
#include "main/command_line/password_scrub.hpp"
#include "main/exit_report/error_report.hpp"
#include "main/service.hpp"

int main(int argc, char** argv) {
  const std::string_view first_argument = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const quillpost::ParsedCommandLine command_line =
      quillpost::parse_process_command_line(argc, argv);
  // Before anything slow happens: the password must not stay visible in the process list.
  quillpost::scrub_password_arguments(argc, argv, command_line.connection_string_at);
  if (auto served = quillpost::serve(command_line.options, first_argument); !served) {
    quillpost::exit_with_report(served.error());
  }
  // Stopped in order by a signal.
  return 0;
}
