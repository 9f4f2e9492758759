// The interval in which the service manager wants to hear that the relay still makes
// progress (its watchdog), from the variables it passes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace quillpost {

// WATCHDOG_USEC microseconds when that is a whole number above 0 and WATCHDOG_PID is absent
// (null) or names `own_pid`; nullopt otherwise: no watchdog, or another process's.
std::optional<std::chrono::microseconds> watchdog_interval(const char* watchdog_usec,
                                                           const char* watchdog_pid, pid_t own_pid);

}  // namespace quillpost
