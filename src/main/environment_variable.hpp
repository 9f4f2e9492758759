// Reading the variables a service manager passes, which are meant for this process alone.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost {

// The variable's value, copied before the variable is unset (so that nothing started later
// takes it for its own); nullopt when it is not set.
std::optional<std::string> take_environment_variable(const char* name);

inline const char* c_str_or_null(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// A decimal number and nothing else.
template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quillpost
