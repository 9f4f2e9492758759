#include "main/service/stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace quillpost {

namespace {

// Only what a signal handler may touch: written there, read by the loop.
volatile std::sig_atomic_t caught_signal = 0;
volatile std::sig_atomic_t wake_write_end = -1;

extern "C" void on_stop_signal(int number) {
  const int saved_errno = errno;
  if (caught_signal == 0) caught_signal = number;
  const char byte = 1;
  // The pipe is non-blocking: once it is full, the loop has been woken already.
  [[maybe_unused]] const ssize_t written = ::write(wake_write_end, &byte, 1);
  errno = saved_errno;
}

}  // namespace

std::expected<StopSignals, int> StopSignals::catch_signals() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
  caught_signal = 0;
  wake_write_end = ends[1];

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  // One handler runs at a time: the second signal waits for the first to be recorded.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  struct sigaction old_term {};
  struct sigaction old_int {};
  if (::sigaction(SIGTERM, &action, &old_term) != 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(error);
  }
  if (::sigaction(SIGINT, &action, &old_int) != 0) {
    const int error = errno;
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(error);
  }
  return StopSignals(ends[0], ends[1], old_term, old_int);
}

StopSignals::StopSignals(int wake_read_fd, int wake_write_fd, struct sigaction old_term,
                         struct sigaction old_int)
    : wake_read_fd_(wake_read_fd),
      wake_write_fd_(wake_write_fd),
      old_term_(old_term),
      old_int_(old_int) {}

StopSignals::StopSignals(StopSignals&& other) noexcept
    : wake_read_fd_(std::exchange(other.wake_read_fd_, -1)),
      wake_write_fd_(std::exchange(other.wake_write_fd_, -1)),
      old_term_(other.old_term_),
      old_int_(other.old_int_) {}

StopSignals::~StopSignals() {
  if (wake_read_fd_ < 0) return;
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGINT, &old_int_, nullptr);
  wake_write_end = -1;
  ::close(wake_read_fd_);
  ::close(wake_write_fd_);
}

int StopSignals::requested() const {
  return caught_signal;
}

}  // namespace quillpost
