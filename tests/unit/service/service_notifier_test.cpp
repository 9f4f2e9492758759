#include "main/service/service_notifier.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/allocations/allocation_count.hpp"
#include "support/notify_receiver.hpp"

namespace quillpost {
namespace {

using namespace std::chrono_literals;
using test::NotifyReceiver;

// A clock that moves only when the test moves it.
std::chrono::steady_clock::duration stepped_time{};
std::chrono::steady_clock::duration stepped_clock() {
  return stepped_time;
}

constexpr auto no_wait = std::chrono::milliseconds(0);

// The expected status line after a datagram. The counts are totals since the start, not since the
// last message.
std::string status(std::uint16_t port, int relayed, int refused, int not_utf8) {
  return "STATUS=Listening on UDP port " + std::to_string(port) +
         "; datagrams relayed: " + std::to_string(relayed) +
         ", refused by the server: " + std::to_string(refused) +
         ", dropped as not UTF-8: " + std::to_string(not_utf8);
}

TEST(ServiceNotifier, FindsTheSocketByPathOrAbstractName) {
  struct Case {
    const char* name;
    std::string socket_name;
    bool active;
  };
  // On Linux a socket address has room for 108 bytes. A path also needs a terminating NUL, so 1 +
  // 106 = 107 characters is its limit. An abstract name needs none, so 1 + 107 = 108 still fits,
  // with the @ standing for the leading NUL byte.
  const Case cases[] = {
      {"path", "/run/systemd/notify", true},
      {"abstract name", "@/org/freedesktop/systemd1/notify/1", true},
      {"longest path", "/" + std::string(106, 'p'), true},
      {"longest abstract name", "@" + std::string(107, 'a'), true},
      {"empty", "", false},
      {"relative path", "run/notify", false},
      {"path too long", "/" + std::string(107, 'p'), false},
      {"abstract name too long", "@" + std::string(108, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceNotifier::for_socket(c.socket_name).active(), c.active);
  }
}

TEST(ServiceNotifier, TakesTheSocketFromTheEnvironment) {
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", receiver.name().c_str(), 1), 0);
  // The variable is needed only during this call; the messages below are sent after it is gone.
  ServiceNotifier notifier = ServiceNotifier::from_environment();
  ::unsetenv("NOTIFY_SOCKET");
  notifier.ready(999, 10);
  EXPECT_EQ(receiver.next(10s),
            "READY=1\nSTATUS=Listening on UDP port 999; server connections open: 10");

  // Without the variable, nothing is ever sent.
  ServiceNotifier silent = ServiceNotifier::from_environment();
  EXPECT_FALSE(silent.active());
  silent.ready(999, 10);
  silent.on_datagram(DatagramOutcome::Relayed);
  silent.stopping("gone");
}

TEST(ServiceNotifier, SendsCountsAtMostOnceASecondAndOnlyForADatagram) {
  for (auto kind : {NotifyReceiver::Kind::Path, NotifyReceiver::Kind::Abstract}) {
    SCOPED_TRACE(kind == NotifyReceiver::Kind::Path ? "path" : "abstract name");
    NotifyReceiver receiver(kind);
    stepped_time = 100s;
    ServiceNotifier notifier = ServiceNotifier::for_socket(receiver.name(), stepped_clock);
    notifier.ready(4242, 3);
    EXPECT_EQ(receiver.next(10s),
              "READY=1\nSTATUS=Listening on UDP port 4242; server connections open: 3");

    // The ready message at 100 s starts the second. This datagram at 100 s and the next at 100.999
    // s are counted but not sent; the one at 101 s is exactly a second later and sends all three
    // counts.
    notifier.on_datagram(DatagramOutcome::Relayed);
    stepped_time += 999ms;
    notifier.on_datagram(DatagramOutcome::NotUtf8);
    EXPECT_EQ(receiver.queued(), std::vector<std::string>{}) << "within a second of the last";

    stepped_time += 1ms;
    notifier.on_datagram(DatagramOutcome::Refused);
    EXPECT_EQ(receiver.next(10s), status(4242, 1, 1, 1));

    stepped_time += 500ms;
    notifier.on_datagram(DatagramOutcome::Relayed);
    // Reaches 111.5 s, long past the limit, yet nothing goes out, because sending is driven by
    // datagrams and not by a timer. The next datagram then reports the one held back as well,
    // giving 3 relayed.
    stepped_time += 10s;  // no datagram, no status
    EXPECT_EQ(receiver.queued(), std::vector<std::string>{});
    notifier.on_datagram(DatagramOutcome::Relayed);
    EXPECT_EQ(receiver.next(10s), status(4242, 3, 1, 1));
  }
}

TEST(ServiceNotifier, AsksForOneWakeWhenCountsChangedAndNoneWhenNothingDid) {
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  stepped_time = 100s;
  ServiceNotifier notifier = ServiceNotifier::for_socket(receiver.name(), stepped_clock);
  notifier.ready(4242, 3);
  ASSERT_TRUE(receiver.next(10s).has_value());
  EXPECT_EQ(notifier.status_due_in(), -1) << "nothing changed since the ready status";

  notifier.on_datagram(DatagramOutcome::Relayed);
  stepped_time += 400ms;
  notifier.on_datagram(DatagramOutcome::Refused);
  EXPECT_EQ(notifier.status_due_in(), 600);
  EXPECT_EQ(notifier.send_status_when_due(), std::nullopt);
  EXPECT_EQ(receiver.queued(), std::vector<std::string>{}) << "before it is due";

  stepped_time += 600ms;
  EXPECT_EQ(notifier.status_due_in(), 0);
  EXPECT_EQ(notifier.send_status_when_due(), std::nullopt) << "no drops watched, none to warn of";
  EXPECT_EQ(receiver.next(10s), status(4242, 1, 1, 0));
  EXPECT_EQ(notifier.status_due_in(), -1);

  // Sent: nothing more until a count changes, however long the relay then waits.
  stepped_time += 10s;
  notifier.send_status_when_due();
  EXPECT_EQ(notifier.status_due_in(), -1);
  EXPECT_EQ(receiver.queued(), std::vector<std::string>{});
  // A datagram after a quiet second is reported at once, and nothing is left to report.
  notifier.on_datagram(DatagramOutcome::NotUtf8);
  EXPECT_EQ(receiver.next(10s), status(4242, 1, 1, 1));
  EXPECT_EQ(notifier.status_due_in(), -1);
}

TEST(ServiceNotifier, CountsAndSendsWithoutAllocating) {
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  stepped_time = 0s;
  ServiceNotifier notifier = ServiceNotifier::for_socket(receiver.name(), stepped_clock);
  notifier.ready(999, 10);
  // Taken after ready() so that the allocations of the setup do not count.
  const std::size_t before = test::allocation_count();
  for (int i = 0; i < 10000; ++i) {
    // Four steps make a second, so about every fourth datagram tries to send, some 2500 times in
    // all. Nothing is received inside the loop, as that could allocate as well.
    stepped_time += 250ms;
    notifier.on_datagram(i % 3 == 0 ? DatagramOutcome::Refused : DatagramOutcome::Relayed);
  }
  // Computed before the checks, whose own work could allocate.
  const std::size_t allocations = test::allocation_count() - before;
  EXPECT_EQ(allocations, 0u);
  // The receiver's queue filled long before the end; the sends that found it full were
  // dropped without waiting.
  EXPECT_GT(receiver.queued().size(), 1u);
}

TEST(ServiceNotifier, SendsTheReasonForStoppingOnOneLine) {
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  ServiceNotifier notifier = ServiceNotifier::for_socket(receiver.name());
  // Each line of a message is a separate assignment, so a line break in the reason would start a
  // new one. Each break character becomes one space, which is why \r\n leaves two spaces before
  // "third".
  notifier.stopping("failed to bind a UDP socket: first\nsecond\r\nthird");
  EXPECT_EQ(receiver.next(10s),
            "STOPPING=1\nSTATUS=Stopping after a failure: failed to bind a UDP socket: first "
            "second  third");

  // A reason longer than a message may be is cut at a character boundary.
  std::string long_reason;
  while (long_reason.size() < 5000) long_reason += "\xC3\xA9";  // U+00E9
  notifier.stopping(long_reason);
  const std::optional<std::string> cut = receiver.next(10s);
  ASSERT_TRUE(cut.has_value());
  const std::string head = "STOPPING=1\nSTATUS=Stopping after a failure: ";
  ASSERT_TRUE(cut->starts_with(head));
  // The fixed beginning takes 44 bytes, which leaves 4052 of 4096 for the reason, or 2026 two-byte
  // characters. Cutting at a character boundary can cost at most one byte here, hence the lower
  // bound of 4095.
  EXPECT_LE(cut->size(), 4096u);
  EXPECT_GE(cut->size(), 4095u);
  EXPECT_EQ((cut->size() - head.size()) % 2, 0u) << "ends inside a character";
}

TEST(ServiceNotifier, TakesTheWatchdogFromTheEnvironmentAndUnsetsTheVariables) {
  struct Case {
    const char* name;
    const char* usec;
    std::string pid;
    bool watchdog;
  };
  // An empty pid leaves WATCHDOG_PID unset, and the interval then applies to this process. A pid
  // that names another process turns the watchdog off here.
  const Case cases[] = {
      {"interval", "2000000", "", true},
      {"interval for this process", "2000000", std::to_string(::getpid()), true},
      {"interval for another process", "2000000", std::to_string(::getpid() + 1), false},
      {"no interval", nullptr, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", receiver.name().c_str(), 1), 0);
    // Not setting the variable is enough for the case without an interval, because
    // from_environment removed it in the round before.
    if (c.usec != nullptr) {
      ASSERT_EQ(::setenv("WATCHDOG_USEC", c.usec, 1), 0);
    }
    if (!c.pid.empty()) {
      ASSERT_EQ(::setenv("WATCHDOG_PID", c.pid.c_str(), 1), 0);
    }
    ServiceNotifier notifier = ServiceNotifier::from_environment();
    // The three variables go away even when the watchdog is not taken. Otherwise a child process
    // would inherit them.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
    EXPECT_EQ(notifier.watchdog_enabled(), c.watchdog);
    notifier.ready(999, 10);
    EXPECT_EQ(receiver.next(10s),
              std::string("READY=1\n") + (c.watchdog ? "WATCHDOG=1\n" : "") +
                  "STATUS=Listening on UDP port 999; server connections open: 10");
  }
  // A watchdog without a socket to send to is none.
  ASSERT_EQ(::setenv("WATCHDOG_USEC", "2000000", 1), 0);
  // The last round of the loop left NOTIFY_SOCKET unset, so only the interval is present here.
  EXPECT_FALSE(ServiceNotifier::from_environment().watchdog_enabled());
  EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
}

TEST(ServiceNotifier, KeepsAliveEveryHalfIntervalWhenAsked) {
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  stepped_time = 100s;
  ServiceNotifier notifier = ServiceNotifier::for_socket(receiver.name(), stepped_clock);
  // The result is a wait in milliseconds until the next call is due; -1 means that none is.
  EXPECT_EQ(notifier.keep_alive(), -1) << "no watchdog: wait without limit";
  notifier.enable_watchdog(10s);
  notifier.ready(999, 1);
  EXPECT_EQ(receiver.next(10s),
            "READY=1\nWATCHDOG=1\nSTATUS=Listening on UDP port 999; server connections open: 1");

  stepped_time += 1s;
  // Half of 10 s is 5 s, counted from the ready message at 100 s, which already carried
  // WATCHDOG=1. At 101 s that leaves 4000 ms.
  EXPECT_EQ(notifier.keep_alive(), 4000);
  stepped_time += 3999ms + 500us;
  // At 104.9995 s half a millisecond is left. Rounded down it would be 0, and a caller waiting
  // that long would spin until the time came.
  EXPECT_EQ(notifier.keep_alive(), 1) << "rounded up: never woken before it is due";
  EXPECT_EQ(receiver.queued(), std::vector<std::string>{});
  stepped_time += 500us;
  EXPECT_EQ(notifier.keep_alive(), 5000);
  EXPECT_EQ(receiver.queued(), std::vector<std::string>{"WATCHDOG=1"});
  // Late (a long statement): sent at once, and the next due half an interval from then.
  stepped_time += 7s;
  // At 112 s the message due at 110 s goes out and the next is set for 117 s, not 115 s. The
  // second call at the same moment sends nothing, so the queue holds a single message.
  EXPECT_EQ(notifier.keep_alive(), 5000);
  EXPECT_EQ(notifier.keep_alive(), 5000);
  EXPECT_EQ(receiver.queued(), std::vector<std::string>{"WATCHDOG=1"});
}

// The system's drop counts that the fake counter reports, in turn.
std::vector<std::uint32_t> drop_readings;
// Hands out the readings from the front, one per call, and reports an unreadable counter once the
// list is empty. The descriptor must be the one given to watch_kernel_drops.
std::optional<std::uint32_t> fake_drop_counter(int fd) {
  EXPECT_EQ(fd, 7);
  if (drop_readings.empty()) return std::nullopt;
  const std::uint32_t reading = drop_readings.front();
  drop_readings.erase(drop_readings.begin());
  return reading;
}

TEST(ServiceNotifier, CountsTheSystemsDropsAndWarnsOfThemAtMostOnceAMinute) {
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  stepped_time = 100s;
  ServiceNotifier notifier = ServiceNotifier::for_socket(receiver.name(), stepped_clock);
  // Drops before the relay started are not its own; the counter wraps at 2^32.
  drop_readings = {4294967290u, 4294967290u, 4u, 10u, 10u, 12u};
  // The first reading is the baseline. From 4294967290 to 4 is 6 steps up to 2^32 and 4 beyond, so
  // 10 drops.
  notifier.watch_kernel_drops(7, fake_drop_counter);
  notifier.ready(999, 1);
  // Discards the ready message so that the loop sees status messages alone.
  receiver.queued();
  const auto status_with = [](int relayed, std::uint64_t drops) {
    return status(999, relayed, 0, 0) +
           ", dropped by the kernel (queue full): " + std::to_string(drops);
  };
  struct Step {
    const char* name;
    std::chrono::milliseconds after;
    std::optional<std::uint64_t> warning;
    std::string status;
  };
  // The drop total in the status is always current, while a warning covers just what no earlier
  // warning covered. The 10 drops are warned of at 102 s; the total is 16 at 132 s, too soon to
  // warn again; at 162 s a full minute has passed and the remaining 6 are reported. An unreadable
  // counter removes the drop part from the status.
  const Step steps[] = {
      {"none dropped", 1000ms, std::nullopt, status_with(1, 0)},
      {"dropped across the wrap", 1000ms, 10, status_with(2, 10)},
      {"more within the minute", 30000ms, std::nullopt, status_with(3, 16)},
      {"the unwarned ones, a minute on", 30000ms, 6, status_with(4, 16)},
      {"more, a minute on", 60000ms, 2, status_with(5, 18)},
      {"unreadable", 60000ms, std::nullopt, status(999, 6, 0, 0)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    stepped_time += step.after;
    EXPECT_EQ(notifier.on_datagram(DatagramOutcome::Relayed), step.warning);
    EXPECT_EQ(receiver.next(10s), step.status);
  }
  // Read only when a status is sent: not for a datagram within the second.
  drop_readings = {99u};
  EXPECT_EQ(notifier.on_datagram(DatagramOutcome::Relayed), std::nullopt);
  // The clock has not moved since the last status, so the reading must still be in the list.
  EXPECT_EQ(drop_readings.size(), 1u);
}

TEST(ServiceNotifier, SaysWhichSignalStoppedItInOrder) {
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  ServiceNotifier notifier = ServiceNotifier::for_socket(receiver.name());
  notifier.stopping_on_signal(SIGTERM);
  notifier.stopping_on_signal(SIGINT);
  const std::string tail =
      ": the statement in hand was finished; datagrams not yet sent wait in the socket";
  EXPECT_EQ(receiver.queued(),
            (std::vector<std::string>{"STOPPING=1\nSTATUS=Stopping on SIGTERM" + tail,
                                      "STOPPING=1\nSTATUS=Stopping on SIGINT" + tail}));
}

}  // namespace
}  // namespace quillpost
