#include "main/service/stop_signals.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace quillpost {
namespace {

TEST(StopSignals, PutsBackTheActionsItFound) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    {
      auto stop = StopSignals::catch_signals();
      ASSERT_TRUE(stop.has_value());
      struct sigaction caught {};
      ::sigaction(number, nullptr, &caught);
      EXPECT_NE(caught.sa_handler, SIG_DFL);
      EXPECT_NE(caught.sa_flags & SA_RESTART, 0);
    }
    struct sigaction after {};
    ::sigaction(number, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
  }
}

}  // namespace
}  // namespace quillpost
