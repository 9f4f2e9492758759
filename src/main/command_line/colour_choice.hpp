// Whether command-line output is written with colour.
#pragma once

#include <optional>
#include <string>

namespace quillpost {

// The parts of the process's surroundings that decide colour. Values are raw bytes.
struct TerminalEnvironment {
  std::optional<std::string> clicolor;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> no_color;
  std::optional<std::string> term;
  std::optional<std::string> ci;
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;

  // Reads the five variables and tests both streams for a terminal.
  static TerminalEnvironment of_process();
};

// Colour is forced by CLICOLOR_FORCE (anything but "0"); otherwise it needs a terminal, no
// NO_COLOR, no CLICOLOR=0, and some sign that the terminal shows colour.
bool colour_enabled(const TerminalEnvironment& environment, bool stream_is_terminal);

}  // namespace quillpost
