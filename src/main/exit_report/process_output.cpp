#include "main/exit_report/process_output.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillpost {

std::string_view stream_name(OutputStream stream) {
  return stream == OutputStream::Stdout ? "stdout" : "stderr";
}

std::expected<void, OutputFailure> write_to_stream(OutputStream stream, std::string_view text) {
  const int fd = stream == OutputStream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OutputFailure{stream, errno});
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace quillpost
