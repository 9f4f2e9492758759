// Stopping in order on SIGTERM and SIGINT, for a relay whose socket the service manager
// holds: the datagram in hand is finished, and the ones still queued wait in that socket
// for the next relay. The signal is only recorded; the relay loop acts on it between
// datagrams.
#pragma once

#include <signal.h>

#include <expected>

namespace quillpost {

class StopSignals {
 public:
  // Catches SIGTERM and SIGINT until the object ends, which puts back the actions found.
  // Calls that the signal interrupts are restarted where the system can (SA_RESTART); a
  // wait in poll() is not, and its callers repeat it. One object at a time per process.
  // The error is the errno of the failed set-up, which leaves the actions as they were.
  static std::expected<StopSignals, int> catch_signals();

  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&&) = delete;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // The number of the first stop signal caught, or 0.
  int requested() const;

  // Becomes readable when a stop signal is caught: a wait for a datagram that also waits on
  // it ends at the stop, even when the signal came just before the wait began.
  int wake_fd() const { return wake_read_fd_; }

 private:
  StopSignals(int wake_read_fd, int wake_write_fd, struct sigaction old_term,
              struct sigaction old_int);

  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

}  // namespace quillpost
