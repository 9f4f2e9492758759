/*
 * Keeps one command running from a background thread: supervise() waits for the current run,
 * records how it ended and starts the next with the same options. The constructor starts the first
 * run itself and hands it over only once the port is bound. From then on the mutex guards
 * running_, stopping_ and exits_, which the thread shares with the destructor and exits().
 */
#include "e2e/restarted_relay.hpp"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "e2e/relay_harness.hpp"

namespace quillpost::test {

RestartedRelay::RestartedRelay(ProcessOptions options, std::uint16_t port) {
  options.stdout_fd = stdout_file_.fd();
  options.stderr_fd = stderr_file_.fd();
  Process first = Process::start(options);
  if (!wait_until_bound(first, port)) {
    first.wait();
    const std::string written = stderr_file_.text();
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
  // Joined after the lock is released, because supervise() needs the mutex to see stopping_ and
  // return.
  thread_.join();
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
      // Starts with the mutex held, so the destructor cannot come between the start and the store
      // to running_ and miss a run that join() would then wait for.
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
  return stdout_file_.text();
}

std::string RestartedRelay::standard_error() const {
  return stderr_file_.text();
}

}  // namespace quillpost::test
