// Stack backtraces for reports, and the variables that switch them on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost {

// Switches backtraces in exit reports only; checked before the general switch.
inline constexpr std::string_view report_backtrace_variable = "QUILLPOST_LIB_BACKTRACE";
// Switches backtraces in exit reports and in the fatal output report.
inline constexpr std::string_view general_backtrace_variable = "QUILLPOST_BACKTRACE";

// Reads one environment variable as raw bytes; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment_variable(std::string_view name);

// A variable counts only when set to valid UTF-8; it then switches on unless it is "0".
std::optional<bool> backtrace_switch(const EnvironmentLookup& lookup, std::string_view name);

// Exit reports: the report variable decides, else the general one, else off.
bool report_backtraces_wanted(const EnvironmentLookup& lookup);
// The fatal output report: only the general variable decides.
bool output_failure_backtraces_wanted(const EnvironmentLookup& lookup);

// The exit-report decision for this process, made at the first call and kept.
bool report_backtraces_enabled();

// The calling thread's stack, one entry per frame numbered from 0: the function's name and,
// where the debug information knows it, "at {file}:{line}". Frames inside this function are
// left out. Never fails: frames that cannot be named are shown as "<unknown>".
std::string capture_backtrace();

}  // namespace quillpost
