/*
 * Starts a child with posix_spawn, captures its output through pipes and collects how it ended.
 * start() describes the child's descriptors as file actions, spawns, and keeps just the read ends;
 * wait() drains those to their end and then reaps the child. The reaped_ flag links the methods:
 * once it is set, neither kill() nor the destructor touches the process id again. state(),
 * wait_until_sleeping() and visible_command_line() look at the child through /proc.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillpost::test {

namespace {

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
[[noreturn]] void fail_with_errno(const std::string& what, int number) {
  throw std::runtime_error(what + ": " + std::strerror(number));
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets just the duplicates
  // made by dup_to(). A child that inherited further write ends could hold the pipe open after
  // closing its own stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_with_errno("pipe2", errno);
  return {fds[0], fds[1]};
}

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  // Setting -1 makes a second call harmless and marks the stream as finished for wait().
  fd = -1;
}

// Owns posix_spawn's file actions for the duration of one spawn.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup_to(int fd, int target) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, fd, target); rc != 0) {
      fail_with_errno("posix_spawn_file_actions_adddup2", rc);
    }
  }
  void open_to(const char* path, int flags, int target) {
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0); rc != 0) {
      fail_with_errno("posix_spawn_file_actions_addopen", rc);
    }
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The result points into `texts`, so those strings must stay alive and unchanged until the spawn
// returns. The final null pointer ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process Process::start(const ProcessOptions& options) {
  Pipe out_pipe;
  Pipe err_pipe;
  FileActions actions;
  actions.open_to("/dev/null", O_RDONLY, STDIN_FILENO);
  if (options.stdout_fd) {
    actions.dup_to(*options.stdout_fd, STDOUT_FILENO);
  } else {
    out_pipe = make_pipe();
    actions.dup_to(out_pipe.write_end, STDOUT_FILENO);
  }
  if (options.stderr_fd) {
    actions.dup_to(*options.stderr_fd, STDERR_FILENO);
  } else {
    err_pipe = make_pipe();
    actions.dup_to(err_pipe.write_end, STDERR_FILENO);
  }
  if (options.passed_fd) actions.dup_to(*options.passed_fd, 3);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.argv0.value_or(options.program));
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env_texts = options.environment;
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.program.c_str(), actions.get(), nullptr, argv.data(),
                               envp.data());
  // The parent must give up its write ends: a pipe reports its end once no writer is left, and
  // wait() would otherwise block forever.
  close_if_open(out_pipe.write_end);
  close_if_open(err_pipe.write_end);
  if (rc != 0) {
    close_if_open(out_pipe.read_end);
    close_if_open(err_pipe.read_end);
    fail_with_errno("posix_spawn " + options.program, rc);
  }
  return Process(pid, out_pipe.read_end, err_pipe.read_end);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      stdout_pipe_(other.stdout_pipe_),
      stderr_pipe_(other.stderr_pipe_),
      reaped_(other.reaped_) {
  // The moved-from object keeps no child and no pipes, so its destructor does not kill the process
  // that the new object now owns.
  other.pid_ = -1;
  other.stdout_pipe_ = -1;
  other.stderr_pipe_ = -1;
  other.reaped_ = true;
}

Process::~Process() {
  // A reaped process id may already belong to another process, so it must not be signalled. The
  // kill comes first because waitpid() would otherwise last as long as the child does.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_if_open(stdout_pipe_);
  close_if_open(stderr_pipe_);
}

ProcessResult Process::wait() {
  ProcessResult result;
  // Both pipes are drained together so a child that fills one while we wait on the other
  // cannot block.
  while (stdout_pipe_ >= 0 || stderr_pipe_ >= 0) {
    // poll() skips a negative descriptor and sets its revents to 0, so a stream that has ended or
    // was not captured can keep its slot.
    pollfd fds[2] = {{stdout_pipe_, POLLIN, 0}, {stderr_pipe_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail_with_errno("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      int& pipe_fd = i == 0 ? stdout_pipe_ : stderr_pipe_;
      // A read error is treated like the end of the stream; closing sets the descriptor to -1,
      // which is what ends the outer loop.
      if (got <= 0) {
        close_if_open(pipe_fd);
        continue;
      }
      (i == 0 ? result.stdout_text : result.stderr_text).append(buffer, static_cast<size_t>(got));
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) fail_with_errno("waitpid", errno);
  }
  reaped_ = true;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

char Process::state() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  // The name in parentheses may hold spaces; the state follows the last ')'.
  const std::size_t close = line.rfind(')');
  // For "7 (a b) S 1" the last ')' is at index 6, and the letter two places on, at index 8, is
  // 'S'.
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

void Process::kill(int signal_number) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal_number);
}

bool Process::wait_until_sleeping(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const char now = state();
    // 'Z' and '?' count as success because a child that has ended will not reach a blocking call
    // any more. A limit of zero returns false without looking at the state.
    if (now == 'S' || now == 'Z' || now == '?') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string Process::visible_command_line() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
  std::ostringstream text;
  // The kernel separates the arguments with zero bytes, and they stay in the returned string.
  text << file.rdbuf();
  return text.str();
}

ProcessResult run_process(const ProcessOptions& options) {
  return Process::start(options).wait();
}

}  // namespace quillpost::test
