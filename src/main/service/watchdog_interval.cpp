#include "main/service/watchdog_interval.hpp"

#include <cstdint>

#include "main/environment_variable.hpp"

namespace quillpost {

std::optional<std::chrono::microseconds> watchdog_interval(const char* watchdog_usec,
                                                           const char* watchdog_pid,
                                                           pid_t own_pid) {
  if (watchdog_usec == nullptr) return std::nullopt;
  const auto microseconds = whole_number<std::int64_t>(watchdog_usec);
  if (!microseconds || *microseconds <= 0) return std::nullopt;
  if (watchdog_pid != nullptr) {
    const auto pid = whole_number<pid_t>(watchdog_pid);
    if (!pid || *pid != own_pid) return std::nullopt;
  }
  return std::chrono::microseconds(*microseconds);
}

}  // namespace quillpost
