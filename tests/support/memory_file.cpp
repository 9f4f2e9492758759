/*
 * Keeps a child's output in an anonymous memory file and reads it back from the start on each
 * call.
 */
#include "support/memory_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillpost::test {

MemoryFile::MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
}

MemoryFile::~MemoryFile() {
  ::close(fd_);
}

std::string MemoryFile::text() const {
  std::string text;
  char buffer[65536];
  for (off_t offset = 0;;) {
    // A child writing through a duplicate shares this descriptor's file offset; pread leaves it
    // where the child's next write belongs.
    const ssize_t got = ::pread(fd_, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

}  // namespace quillpost::test
