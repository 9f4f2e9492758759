#include "main/output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace quillpost {

std::expected<void, OutputFailure> write_line(OutputStream stream, std::string_view first,
                                              std::string_view second) {
  const int fd = stream == OutputStream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  char newline = '\n';
  iovec pieces[] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()},
                    {&newline, 1}};
  iovec* next = pieces;
  int count = 3;
  while (count > 0) {
    const ssize_t written = ::writev(fd, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OutputFailure{stream, errno});
    }
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return {};
}

}  // namespace quillpost
