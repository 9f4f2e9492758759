/*
 * Takes a variable out of the environment, copying its value first because unsetenv may invalidate
 * getenv's pointer.
 */
#include "main/environment_variable.hpp"

#include <cstdlib>

namespace quillpost {

std::optional<std::string> take_environment_variable(const char* name) {
  std::optional<std::string> value;
  if (const char* found = std::getenv(name)) value = found;
  ::unsetenv(name);
  return value;
}

}  // namespace quillpost
