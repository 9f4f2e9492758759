// Ends a helper thread of a test whatever way the test leaves its scope.
#pragma once

#include <atomic>
#include <thread>

namespace quillpost::test {

// Clears the flag the thread loops on and joins the thread when it goes out of scope, so that
// an assertion that returns early never leaves the thread running (std::thread would then end
// the whole test program).
struct StopAndJoin {
  std::atomic<bool>& running;
  std::thread& thread;

  ~StopAndJoin() {
    running = false;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace quillpost::test
