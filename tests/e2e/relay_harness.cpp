#include "e2e/relay_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quillpost::test {

namespace {

// Shared by settle(), which builds markers from it, and without_markers(), which recognises them
// by it. A test's own datagram must not start with this text, or its echo would vanish from the
// result.
constexpr std::string_view marker_start = "DO 0 /* settled ";
constexpr std::chrono::milliseconds poll_interval{2};

[[noreturn]] void fail_with_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Takes host and port in host byte order and converts both, so callers pass INADDR_ANY or
// INADDR_LOOPBACK unconverted.
sockaddr_in ipv4_address(in_addr_t host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// Binds a UDP socket to 0.0.0.0:port (0: any free port); returns it and its port.
std::pair<int, std::uint16_t> bind_udp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_with_errno("socket");
  sockaddr_in address = ipv4_address(INADDR_ANY, port);
  socklen_t length = sizeof address;
  // getsockname overwrites the address with the one really bound, so a request for port 0 yields
  // the number the kernel chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fail_with_errno("binding a UDP socket");
  }
  return {fd, ntohs(address.sin_port)};
}

// The inodes of the UDP sockets bound to port on every interface (0.0.0.0, or :: for IPv6),
// from the kernel's socket tables.
std::vector<std::string> udp_socket_inodes(std::uint16_t port) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string port_text = ":";
  // The tables write a port as four upper-case hex digits, so the shifts 12, 8, 4 and 0 take one
  // digit each: port 5353 is 0x14E9 and becomes ":14E9".
  for (int shift = 12; shift >= 0; shift -= 4) port_text += hex[(port >> shift) & 0xF];
  std::vector<std::string> inodes;
  for (const auto& [table_path, wildcard] : {std::pair{"/proc/net/udp", std::string(8, '0')},
                                             std::pair{"/proc/net/udp6", std::string(32, '0')}}) {
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, field, inode;
      fields >> slot >> local_address;
      if (local_address != wildcard + port_text) continue;
      // remote address, state, queues, timer, retransmits, uid, timeout, then the inode
      for (int skip = 0; skip < 7; ++skip) fields >> field;
      fields >> inode;
      inodes.push_back(inode);
    }
  }
  return inodes;
}

// Each entry in /proc/<pid>/fd is a link, and a socket's link reads like "socket:[48211]", with
// its inode in the brackets. A directory that cannot be opened yields no entries, and an
// unreadable link an empty target, so both count as not holding the socket.
bool holds_socket(pid_t pid, const std::vector<std::string>& inodes) {
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// Returns the read end first, then the write end. Close-on-exec keeps these descriptors out of
// programs started later, where a stray write end would hold the stream open.
std::pair<int, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_with_errno("pipe2");
  return {fds[0], fds[1]};
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

// The socket is closed again so that the relay can bind the port itself; until it does, another
// process could take it.
std::uint16_t free_udp_port() {
  auto [fd, port] = bind_udp(0);
  ::close(fd);
  return port;
}

std::uint16_t free_tcp_and_udp_port() {
  // The system picks a TCP port that no TCP socket holds; kept only when UDP has it free too.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp < 0) fail_with_errno("socket");
    sockaddr_in address = ipv4_address(INADDR_ANY, 0);
    socklen_t length = sizeof address;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(tcp);
      fail_with_errno("binding a TCP socket");
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool udp_free =
        udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (udp >= 0) ::close(udp);
    ::close(tcp);
    if (udp_free) return ntohs(address.sin_port);
  }
  throw std::runtime_error("no port free for both TCP and UDP in 100 attempts");
}

void send_datagram(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_with_errno("socket");
  const sockaddr_in address = ipv4_address(INADDR_LOOPBACK, port);
  const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // close may change errno, so the value left by sendto is kept and put back for the error
  // message.
  const int error = errno;
  ::close(fd);
  errno = error;
  if (sent != static_cast<ssize_t>(bytes.size())) fail_with_errno("sendto");
}

BoundUdpPort::BoundUdpPort() {
  std::tie(fd_, port_) = bind_udp(0);
}

BoundUdpPort::~BoundUdpPort() {
  ::close(fd_);
}

ProcessOptions relay_options(std::uint16_t port, const std::string& connection_string) {
  ProcessOptions options;
  options.program = QUILLPOST_BINARY;
  options.arguments = {"-p", std::to_string(port), "-c", connection_string};
  return options;
}

// Builds: unshare --mount --propagation private /bin/sh -c SCRIPT hosts_file relay -p PORT -c
// CONNECTION. The shell takes the word after the script as $0, which is the file to mount, and the
// rest as "$@", which is the relay's command line. Private propagation keeps the mount from
// spreading to the machine's own namespace.
ProcessOptions relay_with_hosts_file(const std::string& hosts_file, std::uint16_t port,
                                     const std::string& connection_string) {
  ProcessOptions options = relay_options(port, connection_string);
  // The child's environment is empty, so every program is named by its path.
  options.arguments.insert(
      options.arguments.begin(),
      {"--mount", "--propagation", "private", "/bin/sh", "-c",
       "/bin/mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts_file, options.program});
  // Replaced only after the insert, which still needs the relay's own path as the first word of
  // "$@".
  options.program = "/usr/bin/unshare";
  return options;
}

// The port being bound is not enough: the socket must be among this process's descriptors, so
// another program on the port is not mistaken for the relay. State Z means the process has ended
// but is not yet reaped; it stops the polling at once, and the check after it turns that into
// false.
bool wait_until_bound(const Process& process, std::uint16_t port) {
  return eventually([&] {
           const char state = process.state();
           if (state == 'Z' || state == '?') return true;
           return holds_socket(process.pid(), udp_socket_inodes(port));
         }) &&
         process.state() != 'Z';
}

RunningRelay RunningRelay::start(const std::string& connection_string, Streams streams) {
  const std::uint16_t port = free_udp_port();
  RunningRelay relay = launch(relay_options(port, connection_string), port, streams);
  if (!relay.wait_until_bound()) {
    const ProcessResult ended = relay.wait();
    throw std::runtime_error("the relay did not bind its port; it wrote:\n" + ended.stderr_text);
  }
  return relay;
}

RunningRelay RunningRelay::launch(ProcessOptions options, std::uint16_t port, Streams streams) {
  auto [stdout_read, stdout_write] = make_pipe();
  // When the streams share a pipe there is no second read end, and -1 tells wait() and the
  // destructor so.
  auto [stderr_read, stderr_write] =
      streams == Streams::Separate ? make_pipe() : std::pair{-1, stdout_write};
  options.stdout_fd = stdout_write;
  options.stderr_fd = stderr_write;
  if (streams == Streams::Journal) {
    struct stat status {};
    if (::fstat(stdout_write, &status) != 0) fail_with_errno("fstat");
    // The value is the pipe's device and inode numbers in decimal, such as "13:48211", which a
    // program can compare with fstat on its own stream. It must be set before the process starts.
    options.environment.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                                  std::to_string(status.st_ino));
  }
  Process process = Process::start(options);
  // Only the child may hold the write ends, or the reads would never see the end.
  ::close(stdout_write);
  // With shared streams both names hold the same descriptor, which must be closed only once.
  if (stderr_write != stdout_write) ::close(stderr_write);
  RunningRelay relay(std::move(process), port, stdout_read, stderr_read);
  // Echo lines then start with this prefix, and both the search in settle() and the filter in
  // without_markers() have to allow for it.
  if (streams == Streams::Journal) relay.echo_prefix_ = "<6>";
  return relay;
}

RunningRelay::RunningRelay(Process process, std::uint16_t port, int stdout_pipe, int stderr_pipe)
    : process_(std::move(process)),
      port_(port),
      stdout_pipe_(stdout_pipe),
      stderr_pipe_(stderr_pipe) {}

// The source's pipes become -1 so that its destructor does not close descriptors the new object
// now owns. The marker count moves along too, so numbering goes on without repeats.
RunningRelay::RunningRelay(RunningRelay&& other) noexcept
    : process_(std::move(other.process_)),
      port_(other.port_),
      stdout_pipe_(std::exchange(other.stdout_pipe_, -1)),
      stderr_pipe_(std::exchange(other.stderr_pipe_, -1)),
      stdout_text_(std::move(other.stdout_text_)),
      markers_sent_(other.markers_sent_),
      echo_prefix_(std::move(other.echo_prefix_)) {}

RunningRelay::~RunningRelay() {
  if (stdout_pipe_ >= 0) ::close(stdout_pipe_);
  if (stderr_pipe_ >= 0) ::close(stderr_pipe_);
}

// The limit applies to the silence before one read, not to a whole wait, so a relay that keeps
// writing never runs into it. True means that reading may go on, even if an interrupted read added
// nothing. The end of the pipe also wakes poll, and the read then returns 0.
bool RunningRelay::read_stdout() {
  pollfd ready{stdout_pipe_, POLLIN, 0};
  const int limit_ms = std::chrono::milliseconds(e2e_step_limit).count();
  const int polled = ::poll(&ready, 1, limit_ms);
  if (polled < 0 && errno != EINTR) fail_with_errno("poll");
  if (polled == 0) throw std::runtime_error("the relay wrote nothing on stdout for too long");
  char buffer[4096];
  const ssize_t got = ::read(stdout_pipe_, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  stdout_text_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

void RunningRelay::settle() {
  const std::string marker = std::string(marker_start) + std::to_string(++markers_sent_) + " */";
  send(marker);
  const std::string line = "\n" + echo_prefix_ + marker + "\n";
  while (("\n" + stdout_text_).find(line) == std::string::npos) read_stdout_awaiting("its marker");
}

void RunningRelay::read_stdout_lines(std::size_t count) {
  while (static_cast<std::size_t>(std::ranges::count(stdout_text_, '\n')) < count) {
    read_stdout_awaiting(std::to_string(count) + " lines");
  }
}

void RunningRelay::read_stdout_awaiting(std::string_view awaited) {
  if (read_stdout()) return;
  const ProcessResult ended = wait();
  throw std::runtime_error("the relay ended before " + std::string(awaited) + "; it wrote:\n" +
                           ended.stdout_text + ended.stderr_text);
}

// Standard output is read to its end first, which comes once its write ends are closed. From the
// process only the status and signal are taken, because both streams went into the pipes made by
// launch(). Without a stderr pipe, stderr_text stays empty and those lines stand in stdout_text.
ProcessResult RunningRelay::wait() {
  while (stdout_pipe_ >= 0 && read_stdout()) {
  }
  ProcessResult result;
  result.stdout_text = without_markers(stdout_text_);
  if (stderr_pipe_ >= 0) result.stderr_text = read_to_end(stderr_pipe_);
  const ProcessResult ended = process_.wait();
  result.exit_status = ended.exit_status;
  result.signal = ended.signal;
  return result;
}

// SIGKILL cannot be caught, so datagrams still queued are lost; call settle() first when their
// effects matter.
ProcessResult RunningRelay::stop() {
  return end_with(SIGKILL);
}

ProcessResult RunningRelay::end_with(int signal_number) {
  process_.kill(signal_number);
  return wait();
}

std::string RunningRelay::without_markers(const std::string& text) const {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The newline belongs to its line, so kept lines are joined unchanged: "a\nb" splits into
    // "a\n" and "b", the last one without a newline.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    // The prefix test must come first: substr throws when the prefix is longer than the line, as
    // with "<6>" and an empty line.
    const bool marker = line.starts_with(echo_prefix_) &&
                        line.substr(echo_prefix_.size()).starts_with(marker_start);
    if (!marker) kept += line;
    start = end;
  }
  return kept;
}

// The process list holds idle connections as well as busy ones, so connections resting in a pool
// are counted.
int server_connection_count(const MariaDbServer& server, const std::string& user) {
  const CommandResult result = server.admin_sql(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user + "'");
  if (!result.ok()) throw std::runtime_error("processlist: " + result.output);
  return std::stoi(result.output);
}

ScratchTable::ScratchTable(const MariaDbServer& server, std::string name, std::string_view columns)
    : server_(server), name_(std::move(name)) {
  // Dropping first clears a table left by an earlier run, which would make CREATE TABLE fail.
  const CommandResult created =
      server_.admin_sql("USE " + server_.db + "; DROP TABLE IF EXISTS " + name_ +
                        "; CREATE TABLE " + name_ + " " + std::string(columns));
  if (!created.ok()) throw std::runtime_error("creating " + name_ + ": " + created.output);
}

ScratchTable::~ScratchTable() {
  // No USE is sent here, so the table is named with its database. The result is ignored, since the
  // next constructor for this name drops the table anyway.
  server_.admin_sql("DROP TABLE IF EXISTS " + server_.db + "." + name_);
}

std::string ScratchTable::query(std::string_view sql) const {
  const CommandResult result = server_.admin_sql("USE " + server_.db + "; " + std::string(sql));
  // A failed query marks the test as failed but does not end it, so callers still get the output
  // back.
  EXPECT_TRUE(result.ok()) << sql << ": " << result.output;
  return result.output;
}

StoppedServer::StoppedServer(const MariaDbServer& server) : server_(server) {
  const CommandResult stopped = script("stop");
  if (!stopped.ok()) throw std::runtime_error("stopping the server: " + stopped.output);
}

StoppedServer::~StoppedServer() {
  const CommandResult started = script("start");
  // An expectation rather than an exception, because a throw from a destructor would end the whole
  // test program.
  EXPECT_TRUE(started.ok()) << "starting the server again: " << started.output;
}

CommandResult StoppedServer::script(const char* command) const {
  return run_command(shell_quote(QUILLPOST_SOURCE_DIR "/scripts/mariadb") + " " + command + " " +
                     shell_quote(server_.dir));
}

FrozenServer::FrozenServer(const MariaDbServer& server) : pid_(-1) {
  std::ifstream pid_file(server.dir + "/mysqld.pid");
  if (!(pid_file >> pid_) || pid_ <= 0) throw std::runtime_error("no pid in " + server.dir);
  if (::kill(pid_, SIGSTOP) != 0) fail_with_errno("SIGSTOP to the server");
  // The signal stops each thread only when it next runs: until all of them are stopped, one
  // may still answer a client.
  const auto all_stopped = [this] {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat_file(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(stat_file)),
                       std::istreambuf_iterator<char>());
      // The state follows the command name, which is in parentheses and may hold spaces.
      const std::size_t name_end = stat.rfind(')');
      if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;
      if (stat[name_end + 2] != 'T' && stat[name_end + 2] != 't') return false;
    }
    return true;
  };
  if (!eventually(all_stopped)) {
    ::kill(pid_, SIGCONT);
    throw std::runtime_error("the server did not stop on SIGSTOP");
  }
}

FrozenServer::~FrozenServer() {
  EXPECT_EQ(::kill(pid_, SIGCONT), 0) << "SIGCONT to the server: " << std::strerror(errno);
}

ScratchAccount::ScratchAccount(const MariaDbServer& server, Account account, std::string_view grant)
    : server_(server), account_(std::move(account)) {
  // Built from account_, since the parameter has already been moved from. Dropping the user first
  // also removes an old password and old grants under the same name.
  const CommandResult made = server_.admin_sql("DROP USER IF EXISTS " + name() + "; CREATE USER " +
                                               name() + " IDENTIFIED BY '" + account_.password +
                                               "'; GRANT " + std::string(grant) + " TO " + name());
  if (!made.ok()) throw std::runtime_error("creating " + name() + ": " + made.output);
}

ScratchAccount::~ScratchAccount() {
  server_.admin_sql("DROP USER IF EXISTS " + name());
}

std::string ScratchAccount::name() const {
  return "'" + account_.user + "'@'127.0.0.1'";
}

// The removal SQL runs before the objects are made and again at the end, so it has to cope with
// objects that are not there, for example through IF EXISTS. Its result is not looked at either
// time.
ScratchObjects::ScratchObjects(const MariaDbServer& server, std::string make_sql,
                               std::string remove_sql)
    : server_(server), remove_sql_(std::move(remove_sql)) {
  // A run that failed half-way may have left them behind.
  server_.admin_sql(remove_sql_);
  const CommandResult made = server_.admin_sql(make_sql);
  if (!made.ok()) throw std::runtime_error(make_sql + ": " + made.output);
}

ScratchObjects::~ScratchObjects() {
  server_.admin_sql(remove_sql_);
}

// The condition is tested at least once, and once more after the last sleep before giving up. The
// clock is read only between tests, so a slow condition can overrun the limit. A steady clock
// keeps changes of the system time from shortening or stretching the wait.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + e2e_step_limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll_interval);
  }
  return true;
}

}  // namespace quillpost::test
