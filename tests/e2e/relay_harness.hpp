// The built relay driven from outside: real datagrams on the loopback interface, its standard
// streams read as they are written, the private MariaDB server as the place to look for effects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/mariadb.hpp"
#include "support/process.hpp"

namespace quillpost::test {

// How long a step may take before the test fails instead of hanging. Nothing is timed: every
// wait ends as soon as the awaited state is seen.
inline constexpr std::chrono::seconds e2e_step_limit{60};

// A UDP port on 0.0.0.0 that nothing used a moment ago.
std::uint16_t free_udp_port();

// A port on 0.0.0.0 that neither a TCP nor a UDP socket used a moment ago, for a launcher
// that listens on it with either.
std::uint16_t free_tcp_and_udp_port();

// Sends one datagram holding exactly `bytes` to 127.0.0.1:port.
void send_datagram(std::uint16_t port, std::string_view bytes);

// A UDP socket bound to 0.0.0.0:port for as long as it lives.
class BoundUdpPort {
 public:
  BoundUdpPort();
  BoundUdpPort(const BoundUdpPort&) = delete;
  BoundUdpPort& operator=(const BoundUdpPort&) = delete;
  ~BoundUdpPort();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The whole environment of a relay started by these tests: no backtrace switches.
ProcessOptions relay_options(std::uint16_t port, const std::string& connection_string);

// How to start the relay on `port` so that it resolves names through `hosts_file`: the relay
// runs in a mount namespace of its own (unshare -m, as root) where that file is bind-mounted
// over /etc/hosts. The machine's own /etc/hosts is never changed. The relay keeps the pid of
// the process started: unshare and the shell exec into it.
ProcessOptions relay_with_hosts_file(const std::string& hosts_file, std::uint16_t port,
                                     const std::string& connection_string);

// Waits until the process holds a UDP socket bound to 0.0.0.0:port or [::]:port; false when it
// ended first or took too long.
bool wait_until_bound(const Process& process, std::uint16_t port);

// Whether standard error goes to a pipe of its own or into standard output's, where the order
// of the two streams' lines shows; Journal merges them too, and names that pipe in
// JOURNAL_STREAM, as the service manager does for a stream into the journal.
enum class Streams { Separate, Merged, Journal };

// A running relay with its standard streams captured through pipes.
class RunningRelay {
 public:
  // Starts the relay and waits until its socket is bound, so that datagrams sent from then
  // on are queued for it. Throws when it ends first.
  static RunningRelay start(const std::string& connection_string,
                            Streams streams = Streams::Separate);
  // Starts a program that becomes the relay, with these options, and waits for nothing:
  // datagrams go to 127.0.0.1 and `port`, which a service manager may have bound already.
  static RunningRelay launch(ProcessOptions options, std::uint16_t port,
                             Streams streams = Streams::Separate);

  RunningRelay(RunningRelay&& other) noexcept;
  RunningRelay& operator=(RunningRelay&&) = delete;
  ~RunningRelay();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  // See wait_until_bound: for a relay that was launched.
  bool wait_until_bound() const { return test::wait_until_bound(process_, port_); }

  void send(std::string_view bytes) const { send_datagram(port_, bytes); }

  // Sends a marker statement and reads standard output up to its echo. The relay handles one
  // datagram at a time, so every datagram sent before the marker has then been executed and
  // its connection returned to the pool.
  void settle();

  // Reads standard output until it holds `count` whole lines (with Streams::Merged, standard
  // error's lines count too), for a relay whose every line the test knows in advance. Throws
  // when the relay ends first or writes nothing for too long.
  void read_stdout_lines(std::size_t count);

  // Reads standard output until the relay ends and returns what it did. Marker echoes are
  // left out of the standard output.
  ProcessResult wait();

  // Ends the relay with SIGKILL and returns what it wrote, as wait() does.
  ProcessResult stop();

  // Sends the signal and returns what the relay wrote until it ended, as wait() does.
  ProcessResult end_with(int signal_number);

 private:
  RunningRelay(Process process, std::uint16_t port, int stdout_pipe, int stderr_pipe);
  // Appends what standard output holds now; false at its end.
  bool read_stdout();
  // The same, where the end comes before what the test awaits: it throws with what the
  // relay wrote.
  void read_stdout_awaiting(std::string_view awaited);
  std::string without_markers(const std::string& text) const;

  Process process_;
  std::uint16_t port_;
  int stdout_pipe_;
  int stderr_pipe_;
  std::string stdout_text_;
  std::size_t markers_sent_ = 0;
  // What starts each echo line: the journal's info priority for Streams::Journal.
  std::string echo_prefix_;
};

// The number of the private server's client connections logged in as `user`.
int server_connection_count(const MariaDbServer& server, const std::string& user);

// A table of the test database made for one test and dropped after it.
class ScratchTable {
 public:
  // `columns` is the column list of CREATE TABLE, for example "(v TEXT)".
  ScratchTable(const MariaDbServer& server, std::string name, std::string_view columns);
  ScratchTable(const ScratchTable&) = delete;
  ScratchTable& operator=(const ScratchTable&) = delete;
  ~ScratchTable();

  const std::string& name() const { return name_; }
  // Runs a query as the superuser in the test database; the rows tab-separated, one a line.
  std::string query(std::string_view sql) const;

 private:
  const MariaDbServer& server_;
  std::string name_;
};

// Stops the private server for as long as it lives and then starts it again, on the same port
// and socket, whatever the test's outcome.
class StoppedServer {
 public:
  explicit StoppedServer(const MariaDbServer& server);
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;
  ~StoppedServer();

 private:
  CommandResult script(const char* command) const;
  const MariaDbServer& server_;
};

// Stops the private server's process with SIGSTOP for as long as it lives, and then lets it
// go on with SIGCONT, whatever the test's outcome: a server that is frozen, with its
// connections and listener open.
class FrozenServer {
 public:
  explicit FrozenServer(const MariaDbServer& server);
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;
  ~FrozenServer();

 private:
  pid_t pid_;
};

// A login on loopback TCP ('user'@'127.0.0.1') made for one test and dropped after it.
class ScratchAccount {
 public:
  // `grant` is what GRANT gives it, for example "SELECT ON *.*".
  ScratchAccount(const MariaDbServer& server, Account account, std::string_view grant);
  ScratchAccount(const ScratchAccount&) = delete;
  ScratchAccount& operator=(const ScratchAccount&) = delete;
  ~ScratchAccount();

  // 'user'@'127.0.0.1', quoted for SQL.
  std::string name() const;

 private:
  const MariaDbServer& server_;
  Account account_;
};

// Whatever a test makes on the server with SQL (a database, a role, their grants), made as the
// superuser when this is created and removed with the other SQL when it ends.
class ScratchObjects {
 public:
  ScratchObjects(const MariaDbServer& server, std::string make_sql, std::string remove_sql);
  ScratchObjects(const ScratchObjects&) = delete;
  ScratchObjects& operator=(const ScratchObjects&) = delete;
  ~ScratchObjects();

 private:
  const MariaDbServer& server_;
  std::string remove_sql_;
};

// Waits until `condition` holds; false when it did not within e2e_step_limit.
bool eventually(const std::function<bool()>& condition);

}  // namespace quillpost::test
