#include "e2e/restarted_relay.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "e2e/relay_harness.hpp"

namespace quillpost::test {

namespace {

int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

std::string read_file(int fd) {
  std::string text;
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

}  // namespace

RestartedRelay::RestartedRelay(ProcessOptions options, std::uint16_t port)
    : stdout_file_(memory_file("relay-stdout")), stderr_file_(memory_file("relay-stderr")) {
  options.stdout_fd = stdout_file_;
  options.stderr_fd = stderr_file_;
  Process first = Process::start(options);
  if (!wait_until_bound(first, port)) {
    first.wait();
    const std::string written = read_file(stderr_file_);
    ::close(stdout_file_);
    ::close(stderr_file_);
    throw std::runtime_error("the relay did not bind its port; it wrote:\n" + written);
  }
  running_ = first.pid();
  thread_ = std::thread(&RestartedRelay::supervise, this, std::move(options), std::move(first));
}

RestartedRelay::~RestartedRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (running_ > 0) ::kill(running_, SIGKILL);
  }
  thread_.join();
  ::close(stdout_file_);
  ::close(stderr_file_);
}

void RestartedRelay::supervise(ProcessOptions options, Process first) {
  std::optional<Process> run(std::move(first));
  while (true) {
    ProcessResult result = run->wait();
    std::lock_guard lock(mutex_);
    running_ = -1;
    if (stopping_) return;
    exits_.push_back({std::chrono::steady_clock::now(), std::move(result)});
    run.reset();
    try {
      run.emplace(Process::start(options));
    } catch (const std::exception& error) {
      // Recorded as one more end, with nothing to restart.
      exits_.push_back({std::chrono::steady_clock::now(), {"", error.what(), {}, {}}});
      return;
    }
    running_ = run->pid();
  }
}

std::vector<RestartedRelay::Exit> RestartedRelay::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::string RestartedRelay::standard_output() const {
  return read_file(stdout_file_);
}

std::string RestartedRelay::standard_error() const {
  return read_file(stderr_file_);
}

}  // namespace quillpost::test
