// Starting a program for an end-to-end test and collecting what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillpost::test {

struct ProcessOptions {
  std::string program;                   // path of the file to execute
  std::vector<std::string> arguments;    // after the first argument
  std::optional<std::string> argv0;      // the first argument; the program path when unset
  std::vector<std::string> environment;  // "NAME=value" entries: the child's whole environment
  // Descriptors to hand to the child as its stdout or stderr instead of capturing the stream
  // through a pipe (a file, a terminal). The child gets a duplicate; the caller keeps its own.
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
  // A descriptor the child gets as its descriptor 3, as a service manager passes a socket.
  std::optional<int> passed_fd;
};

struct ProcessResult {
  std::string stdout_text;  // empty when the stream was not captured
  std::string stderr_text;
  std::optional<int> exit_status;  // when it exited
  std::optional<int> signal;       // when a signal ended it
};

// One child process with stdin on /dev/null. A child still running when the object is
// destroyed is killed and reaped. Failures to start throw std::runtime_error.
class Process {
 public:
  static Process start(const ProcessOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Reads the captured streams to their end, then reaps the child.
  ProcessResult wait();

  void kill(int signal_number);

  // The child's state letter from /proc/PID/stat ('S' sleeping, 'Z' ended but not reaped),
  // or '?' when it cannot be read.
  char state() const;

  // Waits until the child sleeps in a blocking call (or has ended); false when that did not
  // happen within `limit`.
  bool wait_until_sleeping(std::chrono::milliseconds limit) const;

  // The child's command line as the system shows it to others (/proc/PID/cmdline).
  std::string visible_command_line() const;

 private:
  Process(pid_t pid, int stdout_pipe, int stderr_pipe)
      : pid_(pid), stdout_pipe_(stdout_pipe), stderr_pipe_(stderr_pipe) {}

  pid_t pid_ = -1;
  int stdout_pipe_ = -1;  // read ends, -1 when not captured
  int stderr_pipe_ = -1;
  bool reaped_ = false;
};

// Starts the program and waits for it to end.
ProcessResult run_process(const ProcessOptions& options);

}  // namespace quillpost::test
