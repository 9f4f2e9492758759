// A file in memory that a child process writes its standard streams to: no pipe to keep
// reading, so a child that writes much never waits for the test.
#pragma once

#include <string>

namespace quillpost::test {

class MemoryFile {
 public:
  // `name` shows in /proc only. Throws std::runtime_error when it cannot be made.
  explicit MemoryFile(const char* name);
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();

  int fd() const { return fd_; }
  // Everything written to it so far.
  std::string text() const;

 private:
  int fd_;
};

}  // namespace quillpost::test
