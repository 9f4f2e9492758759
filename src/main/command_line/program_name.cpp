#include "main/command_line/program_name.hpp"

#include "client/common/utf8.hpp"

namespace quillpost {

std::string program_name(std::optional<std::string_view> first_argument) {
  if (!first_argument) return std::string(fallback_program_name);
  // Path components as a path library sees them: empty components (repeated or trailing
  // slashes) and "." components do not count.
  std::string_view last;
  std::string_view rest = *first_argument;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".." || !client::is_valid_utf8(client::as_bytes(last))) {
    return std::string(fallback_program_name);
  }
  return std::string(last);
}

}  // namespace quillpost
