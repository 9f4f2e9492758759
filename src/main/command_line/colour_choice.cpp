/*
 * Gathers the terminal facts of the process in one step and decides colour from that snapshot
 * alone, separately for each stream.
 */
#include "main/command_line/colour_choice.hpp"

#include <unistd.h>

#include <cstdlib>

namespace quillpost {

namespace {

// Keeps unset apart from empty: an empty NO_COLOR does not disable colour, while an empty
// CLICOLOR_FORCE forces it.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_and_not(const std::optional<std::string>& value, std::string_view refused) {
  return value.has_value() && *value != refused;
}

}  // namespace

TerminalEnvironment TerminalEnvironment::of_process() {
  TerminalEnvironment environment;
  environment.clicolor = variable("CLICOLOR");
  environment.clicolor_force = variable("CLICOLOR_FORCE");
  environment.no_color = variable("NO_COLOR");
  environment.term = variable("TERM");
  environment.ci = variable("CI");
  environment.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  environment.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
  return environment;
}

bool colour_enabled(const TerminalEnvironment& environment, bool stream_is_terminal) {
  // Comes first, so forcing wins over a redirected stream and over NO_COLOR.
  if (set_and_not(environment.clicolor_force, "0")) return true;
  if (!stream_is_terminal) return false;
  if (environment.no_color.has_value() && !environment.no_color->empty()) return false;
  if (environment.clicolor == "0") return false;
  // One sign is enough: TERM=dumb with CLICOLOR=1 still gives colour, and so does TERM=dumb with
  // CI set.
  return set_and_not(environment.term, "dumb") || set_and_not(environment.clicolor, "0") ||
         environment.ci.has_value();
}

}  // namespace quillpost
