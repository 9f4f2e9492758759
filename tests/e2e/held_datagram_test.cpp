// A datagram on a socket that the service manager holds leaves its queue only once its
// statement is written: a relay that ends before that leaves it for the next relay, which
// runs it once; one finished without a statement is taken off and not run again.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/held_socket.hpp"
#include "e2e/relay_harness.hpp"
#include "support/memory_file.hpp"
#include "support/notify_receiver.hpp"

namespace quillpost {
namespace {

using test::HeldSocket;
using test::NotifyReceiver;
using test::ProcessOptions;
using test::ProcessResult;
using test::RunningRelay;

// Whether `datagram` is among those still queued on `socket`, which are taken off. A relay's
// settling marker may be queued too, its statement not yet written when the relay ended.
bool still_queued(HeldSocket& socket, const std::string& datagram) {
  const std::vector<std::string> queued = socket.take_queued();
  return std::find(queued.begin(), queued.end(), datagram) != queued.end();
}

// Waits for the READY=1 of the relay told to report to `receiver`.
bool ready(NotifyReceiver& receiver) {
  return test::eventually([&] {
    const auto message = receiver.next(std::chrono::milliseconds(100));
    return message && message->starts_with("READY=1");
  });
}

class HeldDatagramEndToEnd : public test::MariaDbTest {
 protected:
  // The relay as the service manager starts it on `socket`, reporting to `receiver`.
  ProcessOptions relay_on(const HeldSocket& socket, const NotifyReceiver& receiver) const {
    ProcessOptions options = test::relay_options(
        socket.port(), server().tcp_connection_string("pool_min=1&check_health=true"));
    options.environment.push_back(receiver.environment_entry());
    return test::socket_activated(options, socket);
  }
};

TEST_F(HeldDatagramEndToEnd, ARelayEndingBeforeTheStatementIsWrittenLeavesItForTheNext) {
  enum class Trouble { ServerStopped, ServerFrozen, EchoFails };
  struct Case {
    const char* name;
    Trouble trouble;
    // The signal the service manager sends once the relay echoed the datagram and waits for
    // the frozen server's answer to the ping: SIGKILL as the watchdog or TimeoutStopSec=
    // send it, SIGTERM as a stop does; 0 for none.
    int signal_number;
    std::optional<int> exit_status;  // nullopt: ended by the signal
  };
  const Case cases[] = {
      {"the server stopped: the borrow fails", Trouble::ServerStopped, 0, 1},
      {"the server frozen: killed while it waits for the ping", Trouble::ServerFrozen, SIGKILL,
       std::nullopt},
      {"the server frozen: stopped while it waits for the ping, ending once it answers",
       Trouble::ServerFrozen, SIGTERM, 0},
      {"the echo cannot be written", Trouble::EchoFails, 0, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchTable table(server(), "held_datagram", "(v TEXT)");
    const std::string statement = "INSERT INTO held_datagram (v) VALUES ('once')";
    HeldSocket socket;
    NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
    ProcessOptions first = relay_on(socket, receiver);
    test::MemoryFile first_output("first-stdout");
    test::MemoryFile first_error("first-stderr");
    first.stdout_fd = first_output.fd();
    first.stderr_fd = first_error.fd();
    int broken_pipe[2] = {-1, -1};
    if (c.trouble == Trouble::EchoFails) {
      // A pipe whose reader is gone: the echo fails with EPIPE.
      ASSERT_EQ(::pipe2(broken_pipe, O_CLOEXEC), 0);
      ::close(broken_pipe[0]);
      first.stdout_fd = broken_pipe[1];
    }
    test::Process relay = test::Process::start(first);
    if (broken_pipe[1] >= 0) ::close(broken_pipe[1]);
    ASSERT_TRUE(ready(receiver));
    {
      std::optional<test::StoppedServer> stopped;
      std::optional<test::FrozenServer> frozen;
      if (c.trouble == Trouble::ServerStopped) stopped.emplace(server());
      if (c.trouble == Trouble::ServerFrozen) frozen.emplace(server());
      test::send_datagram(socket.port(), statement);
      if (c.signal_number != 0) {
        // Echoed: from then on it waits for the frozen server's answer to the ping.
        ASSERT_TRUE(test::eventually(
            [&] { return first_output.text().find(statement) != std::string::npos; }));
        relay.kill(c.signal_number);
      }
    }
    const ProcessResult ended = relay.wait();
    EXPECT_EQ(ended.exit_status, c.exit_status) << first_error.text();
    if (c.trouble != Trouble::EchoFails) {
      EXPECT_EQ(first_output.text(), statement + "\n");
    }

    // The next relay on the same socket finds the datagram queued and runs it.
    RunningRelay next = RunningRelay::launch(relay_on(socket, receiver), socket.port());
    next.settle();
    const ProcessResult next_ended = next.end_with(SIGTERM);
    EXPECT_EQ(next_ended.stdout_text, statement + "\n");
    EXPECT_EQ(next_ended.stderr_text, "");
    EXPECT_EQ(table.query("SELECT v FROM held_datagram"), "once");
    EXPECT_FALSE(still_queued(socket, statement));
  }
}

TEST_F(HeldDatagramEndToEnd, TakesOffWhatItFinishedWithOrWithoutAStatement) {
  test::ScratchTable table(server(), "held_finished", "(v TEXT)");
  HeldSocket socket;
  NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
  RunningRelay relay = RunningRelay::launch(relay_on(socket, receiver), socket.port());
  const std::vector<std::string> datagrams = {"INSERT INTO held_finished (v) VALUES ('run')",
                                              "a\xFF"
                                              "b",
                                              "INSERT INTO held_missing (v) VALUES ('refused')"};
  for (const std::string& datagram : datagrams) relay.send(datagram);
  relay.settle();
  // Killed, so that nothing but the datagrams' own handling took them off.
  const ProcessResult ended = relay.stop();

  EXPECT_EQ(ended.stdout_text,
            "INSERT INTO held_finished (v) VALUES ('run')\n"
            "INSERT INTO held_missing (v) VALUES ('refused')\n");
  EXPECT_EQ(ended.stderr_text,
            "failed to read input text: invalid utf-8 sequence of 1 bytes from index 1\n"
            "MySqlError { ERROR 1146 (42S02): Table '" +
                server().db + ".held_missing' doesn't exist }\n");
  const std::vector<std::string> queued = socket.take_queued();
  for (const std::string& datagram : datagrams) {
    EXPECT_EQ(std::count(queued.begin(), queued.end(), datagram), 0) << datagram;
  }
  EXPECT_EQ(table.query("SELECT v FROM held_finished"), "run");
}

}  // namespace
}  // namespace quillpost
