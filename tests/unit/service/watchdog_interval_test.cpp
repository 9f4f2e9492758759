#include "main/service/watchdog_interval.hpp"

#include <gtest/gtest.h>

namespace quillpost {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogInterval, IsTheManagersForThisProcessOnly) {
  constexpr pid_t own = 4242;
  struct Case {
    const char* name;
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> expected;
  };
  const Case cases[] = {
      {"interval, no pid", "30000000", nullptr, 30s},
      {"interval and this pid", "1500", "4242", 1500us},
      {"interval and another pid", "30000000", "4243", std::nullopt},
      {"interval and a pid that is no number", "30000000", "x", std::nullopt},
      {"no interval", nullptr, "4242", std::nullopt},
      {"zero", "0", nullptr, std::nullopt},
      {"negative", "-5", nullptr, std::nullopt},
      {"not a number", "30s", nullptr, std::nullopt},
      {"empty", "", nullptr, std::nullopt},
      {"beyond 64 bits", "99999999999999999999", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watchdog_interval(c.usec, c.pid, own), c.expected);
  }
}

}  // namespace
}  // namespace quillpost
