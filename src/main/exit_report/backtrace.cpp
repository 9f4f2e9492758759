/*
 * Decides from environment variables whether backtraces are wanted, and captures the calling
 * thread's stack as text through libbacktrace. The library hands each frame to take_frame, which
 * collects names and positions in a vector passed through the untyped data pointer.
 * capture_backtrace formats that vector once the walk is over. The switches take their lookup as a
 * parameter, so they can be evaluated against something other than the real environment.
 */
#include "main/exit_report/backtrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "client/common/utf8.hpp"

namespace quillpost {

namespace {

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

std::string demangle(const char* name) {
  if (name == nullptr) return "<unknown>";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // Demangling fails for names that are not mangled C++ names, such as "main"; these are shown as
  // they are. The demangler allocates with malloc, hence the free deleter.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Reading debug information can fail (no debug info, no symbol table); the frames are then
// shown with what is known.
void ignore_error(void*, const char*, int) {}

backtrace_state* shared_state() {
  // The library caches the program's debug information in its state, which can never be freed:
  // one per process.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return state;
}

// Leaves the caller's pointer null when no symbol is found, so that demangle then yields
// "<unknown>".
void take_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) *static_cast<const char**>(data) = symbol;
}

int take_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto& frames = *static_cast<std::vector<Frame>*>(data);
  Frame frame;
  if (function == nullptr) {
    // No debug information for this address: the symbol table may still name it.
    const char* symbol = nullptr;
    backtrace_syminfo(shared_state(), pc, take_symbol, ignore_error, &symbol);
    function = symbol;
  }
  frame.function = demangle(function);
  if (file != nullptr) frame.file = file;
  frame.line = line;
  frames.push_back(std::move(frame));
  // Zero tells the library to go on to the next frame; any other value would end the walk.
  return 0;
}

std::string right_aligned(std::size_t number, std::size_t width) {
  std::string text = std::to_string(number);
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace

std::optional<std::string> process_environment_variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not guarantee, so the name is
  // copied.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<bool> backtrace_switch(const EnvironmentLookup& lookup, std::string_view name) {
  const std::optional<std::string> value = lookup(name);
  if (!value || !client::is_valid_utf8(client::as_bytes(*value))) return std::nullopt;
  return *value != "0";
}

bool report_backtraces_wanted(const EnvironmentLookup& lookup) {
  // Tests whether the optional holds a value, not what the value is: a report variable of "0"
  // returns false here and the general one is not consulted.
  if (auto on = backtrace_switch(lookup, report_backtrace_variable)) return *on;
  return backtrace_switch(lookup, general_backtrace_variable).value_or(false);
}

bool output_failure_backtraces_wanted(const EnvironmentLookup& lookup) {
  return backtrace_switch(lookup, general_backtrace_variable).value_or(false);
}

bool report_backtraces_enabled() {
  // Initialised once, even with concurrent first callers; later changes to the environment have no
  // effect.
  static const bool enabled = report_backtraces_wanted(process_environment_variable);
  return enabled;
}

// Inlining would remove this function's own frame, and the skip count of 1 below would then drop
// the caller's instead.
[[gnu::noinline]] std::string capture_backtrace() {
  std::vector<Frame> frames;
  if (backtrace_state* state = shared_state()) {
    // Skips this function itself.
    backtrace_full(state, 1, take_frame, ignore_error, &frames);
  }
  std::string text;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    text += right_aligned(i, 4) + ": " + frames[i].function + "\n";
    // The line number is printed only with a file, as it means nothing alone.
    if (!frames[i].file.empty()) {
      text += "             at " + frames[i].file + ":" + std::to_string(frames[i].line) + "\n";
    }
  }
  return text;
}

}  // namespace quillpost
