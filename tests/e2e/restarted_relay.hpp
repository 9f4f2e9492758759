// A relay under a restart loop, as a service manager keeps one: whenever it ends, the same
// command starts again at once. Every run writes to the same standard output and error, kept
// in memory files so that no pipe fills while nobody reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_file.hpp"
#include "support/process.hpp"

namespace quillpost::test {

class RestartedRelay {
 public:
  // Starts the first run and waits until it has bound `port`; throws when it ends first.
  RestartedRelay(ProcessOptions options, std::uint16_t port);
  RestartedRelay(const RestartedRelay&) = delete;
  RestartedRelay& operator=(const RestartedRelay&) = delete;
  // Stops the loop and kills the run in progress.
  ~RestartedRelay();

  struct Exit {
    std::chrono::steady_clock::time_point at;
    ProcessResult result;  // its streams are in standard_output() and standard_error()
  };
  // The runs that ended on their own, in order.
  std::vector<Exit> exits() const;

  // What every run wrote so far.
  std::string standard_output() const;
  std::string standard_error() const;

 private:
  void supervise(ProcessOptions options, Process first);

  MemoryFile stdout_file_{"relay-stdout"};
  MemoryFile stderr_file_{"relay-stderr"};
  mutable std::mutex mutex_;
  bool stopping_ = false;
  pid_t running_ = -1;
  std::vector<Exit> exits_;
  std::thread thread_;
};

}  // namespace quillpost::test
