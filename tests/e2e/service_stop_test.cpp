// The relay stopped and restarted by a service manager that holds its socket: a stop
// finishes the datagram in hand and leaves the rest queued for the next relay.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/held_socket.hpp"
#include "e2e/relay_harness.hpp"
#include "support/memory_file.hpp"
#include "support/notify_receiver.hpp"
#include "support/stop_and_join.hpp"

namespace quillpost {
namespace {

using namespace std::chrono_literals;
using test::HeldSocket;
using test::NotifyReceiver;
using test::ProcessOptions;
using test::ProcessResult;
using test::RunningRelay;

// The next message that starts with `head`, skipping the others (statuses, keep-alives).
std::optional<std::string> next_starting_with(NotifyReceiver& receiver, std::string_view head) {
  const auto deadline = std::chrono::steady_clock::now() + test::e2e_step_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = receiver.next(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (message && message->starts_with(head)) return message;
  }
  return std::nullopt;
}

std::string stopping_message(const char* signal_name) {
  return std::string("STOPPING=1\nSTATUS=Stopping on ") + signal_name +
         ": the statement in hand was finished; datagrams not yet sent wait in the socket";
}

// A server-wide count from SHOW GLOBAL STATUS.
long global_status(const test::MariaDbServer& server, const std::string& name) {
  const test::CommandResult result = server.admin_sql(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
      "VARIABLE_NAME = '" +
      name + "'");
  if (!result.ok()) throw std::runtime_error(name + ": " + result.output);
  return std::stol(result.output);
}

class ServiceStopEndToEnd : public test::MariaDbTest {};

TEST_F(ServiceStopEndToEnd, StopsInOrderOnASignal) {
  struct Case {
    const char* name;
    int signal_number;
    const char* signal_name;
    bool long_statement;  // stopped while a statement runs, with another one queued
  };
  const Case cases[] = {
      {"SIGTERM while waiting", SIGTERM, "SIGTERM", false},
      {"SIGINT while waiting", SIGINT, "SIGINT", false},
      {"SIGTERM during a long statement", SIGTERM, "SIGTERM", true},
  };
  const test::Account account{"qp_e2e_stop", "stop-pw"};
  test::ScratchAccount scratch(server(), account, "ALL ON " + server().db + ".*");
  const std::string connection_string =
      server().tcp_connection_string(account, "pool_min=3&prefer_socket=false");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchTable table(server(), "relay_stop", "(id SERIAL, v TEXT)");
    HeldSocket socket;
    NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
    ProcessOptions options = test::relay_options(socket.port(), connection_string);
    options.environment.push_back(receiver.environment_entry());
    const long aborted_before = global_status(server(), "ABORTED_CLIENTS");
    RunningRelay relay =
        RunningRelay::launch(test::socket_activated(options, socket), socket.port());
    ASSERT_TRUE(next_starting_with(receiver, "READY=1").has_value());

    relay.send("INSERT INTO relay_stop (v) VALUES ('first')");
    // Stored, so written, so taken off the queue. A marker's echo would not show that: it comes
    // before the statement is written, and a stop in between leaves the marker queued for the
    // next relay.
    ASSERT_TRUE(
        test::eventually([&] { return table.query("SELECT COUNT(*) FROM relay_stop") == "1"; }));
    const std::string slow = "INSERT INTO relay_stop (v) SELECT IF(SLEEP(1) = 0, 'slow', 'cut')";
    const std::string queued = "INSERT INTO relay_stop (v) VALUES ('queued')";
    if (c.long_statement) {
      relay.send(slow);
      ASSERT_TRUE(test::eventually([&] {
        return table.query(
                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO "
                   "LIKE '%SLEEP(1)%' AND USER = '" +
                   account.user + "'") == "1";
      }));
      relay.send(queued);
    }
    const ProcessResult result = relay.end_with(c.signal_number);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_EQ(result.stdout_text, "INSERT INTO relay_stop (v) VALUES ('first')\n" +
                                      (c.long_statement ? slow + "\n" : std::string()));
    EXPECT_EQ(table.query("SELECT v FROM relay_stop ORDER BY id"),
              c.long_statement ? "first\nslow" : "first");
    EXPECT_EQ(socket.take_queued(),
              c.long_statement ? std::vector<std::string>{queued} : std::vector<std::string>{});
    std::vector<std::string> messages = receiver.queued();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), stopping_message(c.signal_name));
    // Every connection said goodbye with COM_QUIT: the server counts none as aborted.
    EXPECT_EQ(test::server_connection_count(server(), account.user), 0);
    EXPECT_EQ(global_status(server(), "ABORTED_CLIENTS"), aborted_before);
  }
}

// A socket of its own goes with the relay, and its queue with it: nothing to keep, so the
// signals keep their default action.
TEST_F(ServiceStopEndToEnd, KeepsTheSignalsDefaultActionOnASocketOfItsOwn) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    RunningRelay relay = RunningRelay::start(server().tcp_connection_string("pool_min=1"));
    relay.send("DO 1");
    relay.settle();
    const ProcessResult result = relay.end_with(signal_number);
    EXPECT_EQ(result.signal, signal_number);
    EXPECT_EQ(result.exit_status, std::nullopt);
    EXPECT_EQ(result.stdout_text, "DO 1\n");
    EXPECT_EQ(result.stderr_text, "");
  }
}

// The test is the service manager: it holds the socket, restarts the relay on it again and
// again with SIGTERM while INSERTs with unique ids arrive at a steady rate, and then counts
// them. QUILLPOST_TEST_RESTARTS and QUILLPOST_TEST_RESTART_RATE (datagrams a second) set the
// size of the run.
TEST_F(ServiceStopEndToEnd, RestartsLoseNoDatagramAndRunNoneTwice) {
  const long restarts = test::environment_setting("QUILLPOST_TEST_RESTARTS", 20);
  struct Case {
    const char* name;
    const char* parameters;
    long rate;
    // The statement of datagram `id`.
    std::string (*statement)(long id);
  };
  const Case cases[] = {
      {"one at a time", "", 500,
       [](long id) {
         return "INSERT INTO relay_restarts (id) VALUES (" + std::to_string(id) + ")";
       }},
      // Statements that come faster than the server runs them: every stop finds the pipeline
      // full, and the datagrams behind it queued.
      {"16 in flight", "&pipeline_depth=16", 3000,
       [](long id) {
         return "INSERT INTO relay_restarts (id) SELECT " + std::to_string(id) +
                " FROM DUAL WHERE SLEEP(0.0005) = 0";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long rate = test::environment_setting("QUILLPOST_TEST_RESTART_RATE", c.rate);
    test::ScratchTable table(server(), "relay_restarts", "(id BIGINT NOT NULL)");
    // A queue as large as the shipped socket unit's.
    HeldSocket socket(8 << 20);
    NotifyReceiver receiver(NotifyReceiver::Kind::Abstract);
    ProcessOptions options = test::relay_options(
        socket.port(), server().tcp_connection_string(
                           std::string("pool_min=4&prefer_socket=false") + c.parameters));
    options.environment.push_back(receiver.environment_entry());
    options = test::socket_activated(options, socket);
    test::MemoryFile standard_output("relay-stdout");
    test::MemoryFile standard_error("relay-stderr");
    options.stdout_fd = standard_output.fd();
    options.stderr_fd = standard_error.fd();

    std::atomic<bool> sending{true};
    std::atomic<long> sent{0};
    std::thread sender([&] {
      const auto start = std::chrono::steady_clock::now();
      for (long id = 1; sending; ++id) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(id * 1'000'000 / rate));
        test::send_datagram(socket.port(), c.statement(id));
        sent = id;
      }
    });
    const test::StopAndJoin stop_sending{sending, sender};

    std::vector<ProcessResult> ends;
    for (long run = 0; run <= restarts; ++run) {
      test::Process relay = test::Process::start(options);
      ASSERT_TRUE(next_starting_with(receiver, "READY=1").has_value()) << "run " << run;
      if (run == restarts) {
        // The last run takes what is left once the sending ends, and is stopped with it.
        sending = false;
        sender.join();
        EXPECT_TRUE(test::eventually([&] {
          return table.query("SELECT COUNT(*) FROM relay_restarts") == std::to_string(sent.load());
        })) << "stored "
            << table.query("SELECT COUNT(*) FROM relay_restarts") << " of " << sent;
      } else {
        // A different moment of the relay's work at each stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + (run * 37) % 90));
      }
      // Read as the service manager reads it: its stop message then always has room.
      receiver.queued();
      relay.kill(SIGTERM);
      ends.push_back(relay.wait());
    }

    const std::string counts = table.query(
        "SELECT COUNT(*), COUNT(DISTINCT id), COALESCE(MAX(id), 0) FROM relay_restarts");
    const long stored = std::stol(counts);
    const long distinct = std::stol(counts.substr(counts.find('\t') + 1));
    const long lost = sent - distinct;
    const long twice = stored - distinct;
    std::cout << "[ figures  ] " << c.name << ", " << restarts << " restarts at " << rate
              << "/s: " << sent << " sent, " << lost << " lost, " << twice << " run twice\n";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
    for (std::size_t i = 0; i < ends.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      EXPECT_EQ(ends[i].exit_status, 0);
      EXPECT_EQ(ends[i].signal, std::nullopt);
    }
    EXPECT_EQ(standard_error.text(), "");
  }
}

}  // namespace
}  // namespace quillpost
