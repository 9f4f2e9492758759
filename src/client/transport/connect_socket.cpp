/*
 * Connects a socket within an optional deadline and waits for it with poll(). connect_socket()
 * passes an unfinished connect to wait_for(), then asks the socket how it ended; wait_readable()
 * is the same wait for input alone.
 */
#include "client/transport/connect_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>

namespace quillpost::client {

namespace {

// The default argument is evaluated at each call, so nothing may overwrite errno between the
// failing system call and this one.
std::unexpected<IoError> last_error(int number = errno) {
  return std::unexpected(IoError::from_errno(number));
}

// Milliseconds for poll(), rounded up so that a wakeup never comes before the deadline.
int poll_timeout(std::optional<Deadline> deadline, std::chrono::steady_clock::time_point now) {
  if (!deadline) return -1;
  // With 0.3 ms left this gives 1; rounding down would give 0 and make wait_for() spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

std::expected<void, IoError> wait_for(int fd, short events, std::optional<Deadline> deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, poll_timeout(deadline, std::chrono::steady_clock::now()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return last_error();
    // Checked only after a poll, so a descriptor that is already ready succeeds even when the
    // deadline has passed.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return last_error(ETIMEDOUT);
  }
}

std::expected<void, IoError> connect_socket(int fd, const sockaddr* address, socklen_t length,
                                            std::optional<Deadline> deadline) {
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return last_error();
    if (auto connected = wait_for(fd, POLLOUT, deadline); !connected) return connected;
    // POLLOUT is reported for a failed connect too; SO_ERROR tells the two apart and returns the
    // error as a value, not through errno.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return last_error();
    if (error != 0) return last_error(error);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return last_error();
  return {};
}

std::expected<void, IoError> wait_readable(int fd, Deadline deadline) {
  return wait_for(fd, POLLIN, deadline);
}

std::expected<void, IoError> clear_io_timeouts(int fd) {
  const timeval none{};
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd, SOL_SOCKET, option, &none, sizeof none) != 0) return last_error();
  }
  return {};
}

}  // namespace quillpost::client
