// Process-wide settings made before main runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace quillpost {

namespace {

// A write to a closed pipe must fail with EPIPE, not kill the process; and the echo and
// the messages always need somewhere to go, so a standard stream that is closed at start
// is reopened on the null device.
[[gnu::constructor]] void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

}  // namespace

}  // namespace quillpost
